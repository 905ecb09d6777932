#pragma once
// Qt backend internals that the backend's tests and the window tests may use:
// the QWidget behind a control or a form. Not for the program's own code,
// which stays backend-neutral.
#include <QWidget>

#include "toolkit/gui/Forms.h"

namespace gui::qt {

/// Implemented by every Qt peer.
class WidgetPeer {
public:
    virtual ~WidgetPeer() = default;
    /// The widget shown for the control or form. Window thread only.
    virtual QWidget* widget() const = 0;
};

/// The QWidget of a control (a QLabel, QLineEdit, QPushButton or
/// QPlainTextEdit). Window thread only.
QWidget* widgetOf(const TControl& control);

/// The top-level QWidget of a form. Window thread only.
QWidget* widgetOf(const TForm& form);

/// Converts between the toolkit's 8-bit text (UTF-8 on Linux) and QString.
/// Any thread.
QString toQString(const String& text);
String fromQString(const QString& text);

/// Resolves a colour (explicit or system) against the application palette.
/// Window thread only.
QColor toQColor(TColor color);

}  // namespace gui::qt
