// Forms and controls on Qt: a window description (Qt Designer .ui, embedded as
// the Qt resource ":/forms/<NAME>") loaded with QUiLoader, plus the settings
// that Designer has no property for, read from dynamic properties:
//   top level: Left, Top (frame position), BorderStyle (bsDialog|bsSizeable),
//              BorderIcons ("biSystemMenu,biMinimize,biMaximize"), Color,
//              FontHeight, FontColor
//   controls:  TabOrder, FontHeight, FontColor, Align (alNone|alTop),
//              AutoSize (labels; "false" keeps the described width)
// FontHeight is negative, in pixels, as the toolkit writes font heights;
// colours are spelt as ColorToString writes them ("clRed", "clBtnFace").
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUiLoader>

#include <algorithm>
#include <iterator>
#include <map>

#include "toolkit/gui/GuiBackend.h"
#include "toolkit/gui/qt/QtPeers.h"

namespace gui::qt {

// Passes the length explicitly, so text with a NUL byte inside converts whole. The bytes are read
// as UTF-8.
QString toQString(const String& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The UTF-8 bytes are held in a local because constData() points into them and must stay valid
// while the String is built.
String fromQString(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return String(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A system colour is looked up by its low byte in the application's palette at the time of the
// call. The result is a snapshot, so a later palette change does not reach colours already
// applied.
QColor toQColor(TColor color) {
    if (IsSystemColor(color)) {
        const QPalette palette = QApplication::palette();
        switch (color & 0xFF) {
        case 5: return palette.color(QPalette::Base);          // window background
        case 13: return palette.color(QPalette::Highlight);
        case 14: return palette.color(QPalette::HighlightedText);
        case 15: return palette.color(QPalette::Button);       // button face
        case 18: return palette.color(QPalette::ButtonText);
        default: return palette.color(QPalette::WindowText);  // window text and the rest
        }
    }
    return QColor(GetRValue(color), GetGValue(color), GetBValue(color));
}

namespace {

// Being [[noreturn]] is relied on: kindOf ends with this call and returns nothing after it, and
// applyFont would otherwise use a colour that was never set.
[[noreturn]] void descriptionError(const QString& form, const QString& what) {
    throw Exception("Window description " + fromQString(form) + ": " + fromQString(what));
}

// Gives the height in the toolkit's negative pixel form. A QFont is sized either in pixels or in
// points, and pixelSize() is -1 for the latter; points are then converted at 96 per inch, so 9 pt
// gives 9 * 96 / 72 = 12 and the result is -12.
int fontHeightOf(const QFont& font) {
    if (font.pixelSize() > 0) return -font.pixelSize();
    return -qRound(font.pointSizeF() * 96.0 / 72.0);
}

// Sets three text roles at once because labels, edit fields and buttons draw their text from
// different ones. It starts from the widget's own palette, so the remaining roles keep their
// colours.
void applyFontColor(QWidget* widget, TColor color) {
    QPalette palette = widget->palette();
    const QColor qcolor = toQColor(color);
    // The disabled group keeps the style's greyed text.
    for (auto group : {QPalette::Active, QPalette::Inactive})
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            palette.setColor(group, role, qcolor);
    widget->setPalette(palette);
}

// Applies FontHeight and FontColor; returns the font colour in effect.
TColor applyFont(const QString& form, QWidget* widget, TColor inherited) {
    // An invalid QVariant means the description has no such property; the widget then keeps the
    // font it has from its parent.
    const QVariant height = widget->property("FontHeight");
    if (height.isValid()) {
        bool ok = false;
        const int value = height.toInt(&ok);
        // Zero and positive heights are refused as well as non-numbers, since setPixelSize needs a
        // size above zero: -11 becomes 11 pixels.
        if (!ok || value >= 0) descriptionError(form, "FontHeight of " + widget->objectName() + " must be a negative pixel height");
        QFont font = widget->font();
        font.setPixelSize(-value);
        widget->setFont(font);
    }
    const QVariant colorName = widget->property("FontColor");
    // Without a colour of its own the widget's palette is left alone, and the caller's colour is
    // reported as the one in effect.
    if (!colorName.isValid()) return inherited;
    TColor color;
    try {
        color = StringToColor(fromQString(colorName.toString()));
    } catch (const EConvertError& e) {
        // Rethrown as a description error so that the message names the form and the widget, not
        // just the bad colour name.
        descriptionError(form, widget->objectName() + ": " + toQString(e.Message()));
    }
    applyFontColor(widget, color);
    return color;
}

// Breaks go between lines only: "a", "b" gives "a\nb". No lines and one empty line both give an
// empty string, which is why QtControlPeer keeps its own line count. A template, because SetLines
// passes deque iterators and UpdateLines vector iterators.
template <class It>
QString joinLines(It begin, It end) {
    QStringList list;
    list.reserve(static_cast<qsizetype>(std::distance(begin, end)));
    for (It line = begin; line != end; ++line) list.append(toQString(*line));
    return list.join(QLatin1Char('\n'));
}

// The top-level window. Enter clicks the focused button, or the default
// button when the focus is in a single-line field, as dialogs on Windows
// behave. A multi-line field owns Enter even when read-only: there it does
// nothing, and above all it does not start or stop anything.
class FormWindow : public QWidget {
public:
    // Called after a close has been accepted; may be empty. QtFormPeer sets it and clears it again
    // before the window goes.
    std::function<void()> onClose;

protected:
    // Qt offers a key to the focused widget first and passes it up to the window only when that
    // widget ignores it, so an Enter used by a control does not arrive here.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            QWidget* focus = focusWidget();
            // qobject_cast accepts null, so having no focused widget simply leaves no target.
            QPushButton* target = qobject_cast<QPushButton*>(focus);
            if (target == nullptr && qobject_cast<QLineEdit*>(focus) != nullptr) {
                // The search does not stop at the first match: if several buttons are marked
                // default, the last one found is clicked.
                for (QPushButton* button : findChildren<QPushButton*>())
                    if (button->isDefault()) target = button;
            }
            if (qobject_cast<QPlainTextEdit*>(focus) != nullptr) {
                event->accept();
                return;
            }
            // A disabled or hidden button is not clicked; the key then goes to the base class like
            // any other.
            if (target != nullptr && target->isEnabled() && target->isVisible()) {
                event->accept();
                // click() emits clicked, so this takes the same path to the peer's onClick_ as a
                // mouse click.
                target->click();
                return;
            }
        }
        QWidget::keyPressEvent(event);
    }

    // The base class runs first because it decides whether the event is accepted. Qt hides the
    // window only after this handler returns, so onClose runs before that.
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (event->isAccepted() && onClose) onClose();
    }
};

// Makes the root of the description a FormWindow, whatever class the description names for it. The
// root is recognised by its null parent; widgets below it are created by QUiLoader as usual.
class FormLoader : public QUiLoader {
public:
    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
        if (parent == nullptr) {
            auto* window = new FormWindow;
            window->setObjectName(name);
            return window;
        }
        return QUiLoader::createWidget(className, parent, name);
    }
};

// Presents one widget of the form as a ControlPeer. The widget belongs to the form window, not to
// the peer, and most methods choose their action by casting it to the concrete Qt class.
class QtControlPeer final : public ControlPeer, public WidgetPeer {
public:
    QtControlPeer(QWidget* widget, ControlKind kind, int tabOrder, TColor fontColor, bool autoSize)
        : widget_(widget), kind_(kind), tabOrder_(tabOrder), fontColor_(fontColor),
          fontName_(fromQString(widget->font().family())), autoSize_(autoSize), designWidth_(widget->width()) {
        // Runs after designWidth_ has been taken from the widget, so the described width is
        // remembered before the label can be widened.
        fitLabel();
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            // The lambda captures this, but the connection ends only with the button. The peer
            // must therefore not be destroyed while its button can still be clicked; QtFormPeer
            // destroys the peers and then the window. onClick_ is read at each click, so a handler
            // set later takes effect.
            QObject::connect(button, &QPushButton::clicked, button, [this] {
                if (onClick_) onClick_();
            });
        }
        // Lines that came with the description count as shown, so that UpdateLines can drop them
        // like the others.
        if (qobject_cast<QPlainTextEdit*>(widget) != nullptr) lineCount_ = InitialLines().size();
    }

    QWidget* widget() const override { return widget_; }

    String FontName() const override { return fontName_; }
    int FontHeight() const override { return fontHeightOf(widget_->font()); }
    TColor FontColor() const override { return fontColor_; }
    // The TColor is stored as given, because a system colour resolved to a QColor could not be
    // turned back into its name.
    void SetFontColor(TColor color) override {
        fontColor_ = color;
        applyFontColor(widget_, color);
    }

    ControlKind Kind() const override { return kind_; }
    String Name() const override { return fromQString(widget_->objectName()); }

    String Text() const override {
        if (auto* label = qobject_cast<QLabel*>(widget_.data())) return fromQString(label->text());
        if (auto* edit = qobject_cast<QLineEdit*>(widget_.data())) return fromQString(edit->text());
        if (auto* button = qobject_cast<QPushButton*>(widget_.data())) return fromQString(button->text());
        if (auto* memo = qobject_cast<QPlainTextEdit*>(widget_.data())) return fromQString(memo->toPlainText());
        return String();
    }

    void SetText(const String& text) override {
        if (auto* label = qobject_cast<QLabel*>(widget_.data())) {
            label->setText(toQString(text));
            // A new caption may need another width, so the label is fitted again.
            fitLabel();
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget_.data())) edit->setText(toQString(text));
        else if (auto* button = qobject_cast<QPushButton*>(widget_.data())) button->setText(toQString(text));
        else if (auto* memo = qobject_cast<QPlainTextEdit*>(widget_.data())) memo->setPlainText(toQString(text));
    }

    bool Enabled() const override { return !widget_->testAttribute(Qt::WA_Disabled); }
    void SetEnabled(bool enabled) override { widget_->setEnabled(enabled); }

    // The rectangle is relative to the parent, and its last two values are width and height, not
    // the right and bottom edges.
    TRect Bounds() const override {
        const QRect r = widget_->geometry();
        return TRect{r.x(), r.y(), r.width(), r.height()};
    }

    // -1 when the description gives no TabOrder.
    int TabOrder() const override { return tabOrder_; }

    bool IsDefault() const override {
        auto* button = qobject_cast<QPushButton*>(widget_.data());
        return button != nullptr && button->isDefault();
    }

    void SetOnClick(std::function<void()> onClick) override { onClick_ = std::move(onClick); }

    bool ReadOnly() const override {
        if (auto* memo = qobject_cast<QPlainTextEdit*>(widget_.data())) return memo->isReadOnly();
        if (auto* edit = qobject_cast<QLineEdit*>(widget_.data())) return edit->isReadOnly();
        return false;
    }

    // A Qt document has at least one block even with no text, so the isEmpty() test is what makes
    // an empty memo yield no lines instead of one empty line.
    std::vector<String> InitialLines() const override {
        std::vector<String> lines;
        auto* memo = qobject_cast<QPlainTextEdit*>(widget_.data());
        if (memo == nullptr || memo->document()->isEmpty()) return lines;
        for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next())
            lines.push_back(fromQString(block.text()));
        return lines;
    }

    // The count is taken from the list, not from the document, since no lines and one empty line
    // look the same there. A line must not contain a break itself, or the blocks would outnumber
    // the count.
    void SetLines(const std::deque<String>& lines) override {
        auto* memo = qobject_cast<QPlainTextEdit*>(widget_.data());
        if (memo == nullptr) return;
        memo->setPlainText(joinLines(lines.begin(), lines.end()));
        lineCount_ = lines.size();
    }

    // Changes only the two ends, leaving the kept lines in place. Example: with a, b, c, d, e
    // shown, dropFirst 2, dropLast 1 and new lines f, g, it removes a and b, then e, and appends
    // "\nf\ng"; c, d, f, g remain and lineCount_ goes 5, 2, 4.
    void UpdateLines(std::size_t dropFirst, std::size_t dropLast, const std::vector<String>& lines) override {
        auto* memo = qobject_cast<QPlainTextEdit*>(widget_.data());
        if (memo == nullptr) return;
        // Clamped in this order so that the two ranges cannot overlap and the unsigned subtraction
        // cannot wrap: with 3 lines, dropFirst 2 and dropLast 5, dropLast becomes 1.
        dropFirst = std::min(dropFirst, lineCount_);
        dropLast = std::min(dropLast, lineCount_ - dropFirst);
        QScrollBar* bar = memo->verticalScrollBar();
        // Read before the edit, because removing and adding lines changes both the value and the
        // maximum.
        const bool atEnd = bar->value() >= bar->maximum();
        const int firstShown = bar->value();
        QTextDocument* document = memo->document();
        // One edit for the whole batch, so the view is laid out once.
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        // Also taken when nothing was shown. It is a case of its own because the other branch
        // needs at least one kept line to position on.
        if (dropFirst + dropLast == lineCount_) {
            cursor.select(QTextCursor::Document);
            cursor.removeSelectedText();
            lineCount_ = 0;
        } else {
            if (dropFirst > 0) {
                // The lines and the break after the last of them.
                cursor.movePosition(QTextCursor::Start);
                // Block dropFirst is the first line kept. It exists, since this branch has fewer
                // lines to drop than are shown.
                cursor.setPosition(document->findBlockByNumber(static_cast<int>(dropFirst)).position(),
                                   QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            }
            if (dropLast > 0) {
                // The break before the first of them, and the lines.
                const QTextBlock keptLast =
                    document->findBlockByNumber(static_cast<int>(lineCount_ - dropFirst - dropLast - 1));
                // The block numbers have already moved up by dropFirst, while lineCount_ still
                // holds the old total; hence both are subtracted above. A block's length includes
                // its break, so position + length - 1 is the end of its text: "abc" at 10 has
                // length 4 and ends at 13.
                cursor.setPosition(keptLast.position() + keptLast.length() - 1);
                cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            }
            lineCount_ -= dropFirst + dropLast;
        }
        if (!lines.empty()) {
            cursor.movePosition(QTextCursor::End);
            // With no line shown the document is one empty block, which the
            // first line fills; otherwise a break ends the last line shown
            // (which may itself be empty).
            cursor.insertText((lineCount_ == 0 ? QString() : QString(QLatin1Char('\n'))) +
                              joinLines(lines.begin(), lines.end()));
            lineCount_ += lines.size();
        }
        // Closed before the scroll bar is set, so that its maximum already reflects the new lines.
        cursor.endEditBlock();
        // A view that was at the end follows the new lines. Otherwise it stays on the same text by
        // moving up with the removed lines: first shown 100 with 30 dropped gives 70, and 0 if the
        // text it showed is gone.
        if (atEnd) bar->setValue(bar->maximum());
        else bar->setValue(std::max(0, firstShown - static_cast<int>(dropFirst)));
    }

private:
    // An auto-sized label is as wide as the description says, or wider when
    // the face drawn here needs more room for the caption than the one the
    // window was designed with; it never clips its caption.
    void fitLabel() {
        // The width is worked out from designWidth_, not from the current width, so a label can
        // shrink again: designed at 60, a caption needing 75 makes it 75, and a later one needing
        // 40 brings it back to 60.
        auto* label = qobject_cast<QLabel*>(widget_.data());
        if (label == nullptr || !autoSize_) return;
        const int needed = label->fontMetrics().horizontalAdvance(label->text());
        label->resize(std::max(designWidth_, needed), label->height());
    }

    // Observes the widget without owning it, and becomes null when the window destroys it.
    QPointer<QWidget> widget_;
    ControlKind kind_;
    int tabOrder_;
    TColor fontColor_;
    String fontName_;
    bool autoSize_;
    int designWidth_;
    std::function<void()> onClick_;
    // Lines shown in a memo, which is 0 for an empty one although its document still has one
    // block. It must match the document, since UpdateLines turns it into block numbers.
    std::size_t lineCount_ = 0;
};

// Owns the window, and through it the widgets, together with one peer for each control. Colours
// and the font name are kept as the toolkit's values beside what Qt holds.
class QtFormPeer final : public FormPeer, public WidgetPeer {
public:
    QtFormPeer(std::unique_ptr<FormWindow> window, TColor color, TColor fontColor,
               std::vector<std::unique_ptr<QtControlPeer>> controls)
        : window_(std::move(window)), color_(color), fontColor_(fontColor),
          fontName_(fromQString(window_->font().family())), controls_(std::move(controls)) {}

    // The close handler is removed first so that tearing the window down cannot call back into the
    // program. The peers go next, while their widgets still exist.
    ~QtFormPeer() override {
        window_->onClose = nullptr;
        controls_.clear();
    }

    QWidget* widget() const override { return window_.get(); }

    String FontName() const override { return fontName_; }
    int FontHeight() const override { return fontHeightOf(window_->font()); }
    TColor FontColor() const override { return fontColor_; }
    void SetFontColor(TColor color) override {
        fontColor_ = color;
        applyFontColor(window_.get(), color);
    }

    String Caption() const override { return fromQString(window_->windowTitle()); }
    void SetCaption(const String& caption) override { window_->setWindowTitle(toQString(caption)); }

    // Qt's x() and y() include the window frame but width() and height() do not: this is the
    // frame's position with the size of the area inside it.
    TRect Bounds() const override {
        return TRect{window_->x(), window_->y(), window_->width(), window_->height()};
    }

    TColor Color() const override { return color_; }

    // The pointers stay owned by this peer and are valid as long as it lives. They are in the
    // order the controls were loaded, not in tab order.
    std::vector<ControlPeer*> Controls() const override {
        std::vector<ControlPeer*> result;
        for (const auto& control : controls_) result.push_back(control.get());
        return result;
    }

    void Show() override {
        window_->show();
        // Only when no control has the focus yet, so showing the window again leaves the focus
        // where it was.
        if (window_->focusWidget() == nullptr) {
            // The first control in the tab order starts with the focus.
            QtControlPeer* first = nullptr;
            for (const auto& control : controls_)
                if (control->TabOrder() >= 0 && control->Enabled() &&
                    (first == nullptr || control->TabOrder() < first->TabOrder()))
                    first = control.get();
            // Disabled controls and those with a negative tab order were passed over; among equal
            // orders the one loaded first wins. There may be none.
            if (first != nullptr) first->widget()->setFocus(Qt::TabFocusReason);
        }
    }

    // Goes through closeEvent, so onClose runs just as when the operator closes the window.
    void Close() override { window_->close(); }
    bool Visible() const override { return window_->isVisible(); }
    void SetOnClose(std::function<void()> onClose) override { window_->onClose = std::move(onClose); }

private:
    // Declared before fontName_, whose initialiser reads the font through window_ after the
    // constructor's argument has been moved from.
    std::unique_ptr<FormWindow> window_;
    TColor color_;
    TColor fontColor_;
    String fontName_;
    std::vector<std::unique_ptr<QtControlPeer>> controls_;
};

// Any other widget class is an error, so an unsupported control is reported on loading instead of
// being left without a peer.
ControlKind kindOf(const QString& form, QWidget* widget) {
    if (qobject_cast<QLabel*>(widget)) return ControlKind::Label;
    if (qobject_cast<QLineEdit*>(widget)) return ControlKind::Edit;
    if (qobject_cast<QPushButton*>(widget)) return ControlKind::Button;
    if (qobject_cast<QPlainTextEdit*>(widget)) return ControlKind::Memo;
    descriptionError(form, widget->objectName() + " is a " + widget->metaObject()->className() +
                               ", which the toolkit has no control for");
}

// The fallback serves only for a missing property. One that is present but not a number is an
// error, not a silent default.
int intProperty(const QString& form, QWidget* widget, const char* name, int fallback) {
    const QVariant value = widget->property(name);
    if (!value.isValid()) return fallback;
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok) descriptionError(form, QString("%1 of %2 is not a number").arg(name, widget->objectName()));
    return number;
}

// A missing BorderStyle reads as an empty string and gives a sizeable window.
void applyWindowStyle(const QString& form, FormWindow* window) {
    const QString borderStyle = window->property("BorderStyle").toString();
    const bool dialog = borderStyle == "bsDialog";
    if (!dialog && !borderStyle.isEmpty() && borderStyle != "bsSizeable")
        descriptionError(form, "unsupported BorderStyle " + borderStyle);

    const QVariant iconsValue = window->property("BorderIcons");
    // A missing property gives all three icons, while one that is present but empty gives none.
    const QStringList icons = iconsValue.isValid()
                                  ? iconsValue.toString().split(',', Qt::SkipEmptyParts)
                                  : QStringList{"biSystemMenu", "biMinimize", "biMaximize"};
    // CustomizeWindowHint turns off Qt's default title bar buttons, so just the ones added below
    // appear.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    for (QString icon : icons) {
        icon = icon.trimmed();
        if (icon == "biSystemMenu") flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        else if (icon == "biMinimize") flags |= Qt::WindowMinimizeButtonHint;
        else if (icon == "biMaximize") { if (!dialog) flags |= Qt::WindowMaximizeButtonHint; }
        else descriptionError(form, "unsupported border icon " + icon);
    }
    if (dialog) flags |= Qt::MSWindowsFixedSizeDialogHint;
    // Changing the flags hides a window that is already shown, so this belongs before Show.
    window->setWindowFlags(flags);
    if (dialog) window->setFixedSize(window->size());
}

}  // namespace

// Builds the form in a fixed order: load, window style and position, colour and font of the form,
// then the controls, which inherit that font, and last the tab chain. Any mistake in the
// description throws.
std::unique_ptr<FormPeer> createQtForm(const String& resourceName) {
    const QString name = toQString(resourceName);
    QFile file(":/forms/" + name);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception("Window description " + resourceName + " not found in the executable's resources");

    FormLoader loader;
    // Only the standard widgets are used; no Designer plugins are searched.
    loader.clearPluginPaths();
    // Owned from here on, so an exception in a later step also frees the window and its widgets. A
    // failed load gives null, which passes through the cast to the check below.
    std::unique_ptr<FormWindow> window(dynamic_cast<FormWindow*>(loader.load(&file)));
    if (window == nullptr) descriptionError(name, loader.errorString());

    // Read before applyWindowStyle and applied after it, so that changing the window flags cannot
    // disturb the position.
    const QPoint position(intProperty(name, window.get(), "Left", window->x()),
                          intProperty(name, window.get(), "Top", window->y()));
    applyWindowStyle(name, window.get());
    window->move(position);

    TColor color = clBtnFace;
    if (const QVariant value = window->property("Color"); value.isValid()) {
        try {
            color = StringToColor(fromQString(value.toString()));
        } catch (const EConvertError& e) {
            descriptionError(name, toQString(e.Message()));
        }
    }
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, toQColor(color));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    // Must precede the controls: those without a FontHeight take the window's font, and those
    // without a FontColor report this colour.
    const TColor formFontColor = applyFont(name, window.get(), clWindowText);

    std::vector<std::unique_ptr<QtControlPeer>> controls;
    // Sorts the widgets by TabOrder. A multimap, so controls with equal numbers are all kept, in
    // the order they were loaded.
    std::multimap<int, QWidget*> tabOrder;
    // Direct children only: a memo has inner widgets such as its viewport and scroll bars, which
    // kindOf would reject.
    for (QWidget* widget : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        const ControlKind kind = kindOf(name, widget);
        const int order = intProperty(name, widget, "TabOrder", -1);
        // A control without a TabOrder cannot take the focus by Tab or by click.
        if (order >= 0) tabOrder.emplace(order, widget);
        else if (kind != ControlKind::Label) widget->setFocusPolicy(Qt::NoFocus);

        const QString align = widget->property("Align").toString();
        if (align == "alTop") widget->setGeometry(0, 0, window->width(), widget->height());
        else if (!align.isEmpty() && align != "alNone") descriptionError(name, "unsupported Align " + align);

        if (auto* label = qobject_cast<QLabel*>(widget)) {
            // Captions are plain text drawn from the top left, never markup.
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        }
        // Labels are auto-sized unless the description says "false"; a missing property reads as
        // an empty string. One aligned to the top keeps the window's width instead.
        const bool autoSize = qobject_cast<QLabel*>(widget) != nullptr && align != "alTop" &&
                              widget->property("AutoSize").toString() != "false";
        // Keeps the focused button from becoming the default by itself; the button marked default
        // in the description stays so.
        if (auto* button = qobject_cast<QPushButton*>(widget)) button->setAutoDefault(false);
        // With undo on, the document would keep removed lines for undoing, and a log that drops
        // old lines would still grow in memory.
        if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) memo->setUndoRedoEnabled(false);

        // Must come before the peer is made, because its constructor reads the font family and
        // measures the caption in this font.
        const TColor fontColor = applyFont(name, widget, formFontColor);
        controls.push_back(std::make_unique<QtControlPeer>(widget, kind, order, fontColor, autoSize));
    }
    // setTabOrder links two widgets at a time, so the chain is built from neighbours in ascending
    // order: a, b, c gives the calls (a, b) and (b, c).
    QWidget* previous = nullptr;
    for (const auto& [order, widget] : tabOrder) {
        if (previous != nullptr) QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
    return std::make_unique<QtFormPeer>(std::move(window), color, formFontColor, std::move(controls));
}

// Casts sideways from the toolkit's peer interface to WidgetPeer; the result is null for a peer
// that is not a Qt one. The widget stays owned by its form.
QWidget* widgetOf(const TControl& control) {
    auto* peer = dynamic_cast<WidgetPeer*>(&control.Peer());
    return peer != nullptr ? peer->widget() : nullptr;
}

QWidget* widgetOf(const TForm& form) {
    auto* peer = dynamic_cast<WidgetPeer*>(&form.Peer());
    return peer != nullptr ? peer->widget() : nullptr;
}

}  // namespace gui::qt
