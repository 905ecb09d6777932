#pragma once
// Where a requested file lives in the share directory.
#include <optional>
#include "toolkit/rtl/SysUtils.h"

/// A requested name read from the share's root: its leading separators
/// (backslash or slash, any number) dropped, so "/grub/normal.mod" and
/// "\\vmlinuz" name files in the share as "grub/normal.mod" and "vmlinuz" do.
/// Nothing else is changed. Any thread.
String ShareRelativeName(const String& name);

/// Joins share and ShareRelativeName(name) as JoinPath does (on Windows
/// share + "\" + name as plain text, elsewhere the native share + "/" + name;
/// nothing else trimmed or normalised), or refuses with std::nullopt when the
/// name would leave the share: it contains a colon (a drive or stream
/// qualifier), or has a component that is exactly "..". Backslash and slash
/// are both separators. A name holding a NUL character is refused too (it
/// would cut the path the system sees short of the text checked). On Windows
/// a component that IsUnsafeWindowsComponent finds is refused as well.
/// Any thread.
std::optional<String> ResolveSharePath(const String& share, const String& name);

/// Whether a refused request's file name (as the access handler left it)
/// names an existing file, the question that decides between "File not
/// found" and "Access violation". Only a name that ResolveSharePath made
/// for this share is looked up; any other name (one the path rules
/// refused, which may point anywhere on the disk) counts as existing, so
/// its refusal is an access violation whatever lies outside the share and
/// a client cannot probe the rest of the disk. The lookup is made beneath
/// the share as the streams open; a name that passes a link leading out of
/// it counts as existing too. Any thread.
bool ShareFileExists(const String& share, const String& fileName);

/// True for a path component that Win32 path handling turns into something
/// other than a file in the share: only dots and blanks with at least two dots
/// (trailing dots and blanks are stripped, so "... " climbs like ".."), or a
/// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM and LPT with a
/// superscript 1-3 (bytes 0xB9, 0xB2, 0xB3 in code page 1252), CONIN$,
/// CONOUT$, any case, with or without an extension). Any thread.
bool IsUnsafeWindowsComponent(const String& component);
