#include "tftp/Packet.h"

#include <algorithm>

namespace tftp {
namespace {

// A cursor over NUL-terminated strings. RFC 1350 terminates every string
// field with a zero byte; a field that runs off the end is malformed.
class StringReader {
public:
    explicit StringReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool atEnd() const { return pos_ == bytes_.size(); }

    // Some boot ROMs pad requests with zero bytes; padding after the last
    // complete field is harmless, so it is skipped rather than refused.
    bool onlyPaddingLeft() const {
        return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end(),
                           [](std::uint8_t b) { return b == 0; });
    }

    // On success the position moves past the zero byte, so atEnd is exact after the last field.
    // Without a terminator neither out nor the position changes. Two zero bytes in a row give an
    // empty string, which counts as success; callers refuse it where a name is required.
    bool next(std::string& out) {
        const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(pos_);
        const auto nul = std::find(begin, bytes_.end(), std::uint8_t{0});
        if (nul == bytes_.end()) return false;
        out.assign(begin, nul);
        pos_ = static_cast<std::size_t>(nul - bytes_.begin()) + 1;
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Reads two bytes without a bounds check, so callers test the datagram's size first. Bytes 01 02
// give 258.
std::uint16_t Be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void PutBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// s must hold no zero byte, or the reader would see two fields. Strings that came from
// StringReader meet this, and EncodeError replaces zeros beforehand.
void PutString(std::vector<std::uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

// Options come in name/value pairs; a name without its value, or an empty
// name, leaves the list ambiguous and is refused.
std::variant<std::vector<Option>, DecodeError> DecodeOptions(StringReader& reader) {
    std::vector<Option> options;
    while (!reader.atEnd()) {
        // Tested before a name is read, so trailing zeros end the list instead of counting as an
        // empty name. A zero with a non-zero byte somewhere after it is not padding and fails the
        // empty-name check.
        if (reader.onlyPaddingLeft()) break;
        Option option;
        if (!reader.next(option.name)) return DecodeError{"option name is not terminated by a zero byte"};
        if (option.name.empty()) return DecodeError{"empty option name"};
        // The value may be empty; only its terminator is required. Judging the value is left to
        // the user of the list.
        if (!reader.next(option.value))
            return DecodeError{"option \"" + Printable(option.name, 40) + "\" has no value"};
        options.push_back(std::move(option));
    }
    return options;
}

}  // namespace

namespace {

/// The length of the well-formed UTF-8 sequence at text[i] and its code
/// point; 0 when the bytes there are not one (stray continuation, overlong
/// form, surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8At(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const auto c0 = b(0);
    std::size_t n = 0;
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    // C0 and C1 could only start overlong forms and F5 upwards only code points beyond U+10FFFF,
    // so they are refused as lead bytes, as are bare continuation bytes 80 to BF.
    if (c0 >= 0xC2 && c0 <= 0xDF) n = 2, cp = c0 & 0x1F;
    else if (c0 >= 0xE0 && c0 <= 0xEF) n = 3, cp = c0 & 0x0F;
    else if (c0 >= 0xF0 && c0 <= 0xF4) n = 4, cp = c0 & 0x07;
    else return 0;
    // Must come before the loop, which reads up to text[i + n - 1].
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Catches what the lead byte alone cannot. E0 80 AF has valid continuation bytes but decodes
    // to 0x2F, below the 0x800 that needs three bytes, so it is refused as overlong.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

/// A character that ends, starts or reorders a displayed line: C0 and C1
/// controls (NEL among them), the Unicode line and paragraph separators and
/// the bidirectional embeddings, overrides, isolates and marks.
bool BreaksALine(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

}  // namespace

std::string Printable(std::string_view text, std::size_t max, TextEncoding encoding) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t i = 0;
    // Appends one character or escape unless it would pass max.
    const auto fits = [&](std::size_t n) {
        if (out.size() + n <= max) return true;
        out += "...";
        return false;
    };
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t n = 1;
        bool escapeByte;
        if (encoding == TextEncoding::CodePage) {
            // The controls are those of ASCII in every Windows code page;
            // the bytes above are its letters and signs (or a double-byte
            // character's halves, which are never controls).
            const auto c = static_cast<unsigned char>(text[i]);
            escapeByte = c < 0x20 || c == 0x7F;
        } else {
            n = Utf8At(text, i, cp);
            escapeByte = n == 0 || (n == 1 && BreaksALine(cp));
        }
        if (escapeByte) {
            // Not UTF-8, or an ASCII control: the byte as \xNN.
            if (!fits(4)) break;
            const auto c = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        } else if (encoding == TextEncoding::Utf8 && BreaksALine(cp)) {
            if (!fits(6)) break;
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
            i += n;
        } else {
            if (!fits(n)) break;
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, independent of the locale; other bytes must match exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool ParseMode(std::string_view text, Mode& mode) {
    if (EqualsNoCase(text, "octet")) mode = Mode::Octet;
    else if (EqualsNoCase(text, "netascii")) mode = Mode::Netascii;
    else if (EqualsNoCase(text, "mail")) mode = Mode::Mail;
    else return false;
    return true;
}

// 0 is not a TFTP opcode, so it cannot be confused with a real packet.
std::uint16_t PeekOpcode(std::span<const std::uint8_t> datagram) {
    return datagram.size() < 2 ? 0 : Be16(datagram.data());
}

std::variant<Request, DecodeError> DecodeRequest(std::span<const std::uint8_t> d) {
    const auto op = PeekOpcode(d);
    if (d.size() < 2) return DecodeError{"datagram too short for an opcode"};
    if (op != 1 && op != 2) return DecodeError{"not a read or write request (opcode " + std::to_string(op) + ")"};
    Request r;
    // The check above leaves only 1 and 2, which are Rrq and Wrq.
    r.opcode = static_cast<Opcode>(op);
    StringReader reader(d.subspan(2));
    if (!reader.next(r.filename)) return DecodeError{"file name is not terminated by a zero byte"};
    if (r.filename.empty()) return DecodeError{"empty file name"};
    if (!reader.next(r.modeText)) return DecodeError{"transfer mode is missing or not terminated by a zero byte"};
    if (!ParseMode(r.modeText, r.mode)) return DecodeError{"unknown transfer mode \"" + Printable(r.modeText, 40) + "\""};
    auto options = DecodeOptions(reader);
    if (auto* e = std::get_if<DecodeError>(&options)) return *e;
    r.options = std::move(std::get<std::vector<Option>>(options));
    return r;
}

std::variant<Packet, DecodeError> Decode(std::span<const std::uint8_t> d) {
    if (d.size() < 2) return DecodeError{"datagram too short for an opcode"};
    switch (PeekOpcode(d)) {
    case Wire(Opcode::Rrq):
    case Wire(Opcode::Wrq): {
        auto r = DecodeRequest(d);
        if (auto* e = std::get_if<DecodeError>(&r)) return *e;
        return Packet{std::move(std::get<Request>(r))};
    }
    case Wire(Opcode::Data):
        if (d.size() < 4) return DecodeError{"DATA shorter than its header"};
        // The payload may be empty: a four-byte DATA packet is valid and ends a transfer whose
        // size is a multiple of the block size.
        return Packet{Data{Be16(d.data() + 2), d.subspan(4)}};
    case Wire(Opcode::Ack):
        // Exactly four bytes; a longer ACK is not one we sent for and may be
        // a corrupted packet of another kind.
        if (d.size() != 4) return DecodeError{d.size() < 4 ? "ACK shorter than four bytes" : "ACK longer than four bytes"};
        return Packet{Ack{Be16(d.data() + 2)}};
    case Wire(Opcode::Error): {
        if (d.size() < 4) return DecodeError{"ERROR shorter than its header"};
        ErrorPacket e;
        e.code = Be16(d.data() + 2);
        StringReader reader(d.subspan(4));
        if (!reader.next(e.message)) return DecodeError{"error message is not terminated by a zero byte"};
        return Packet{std::move(e)};
    }
    case Wire(Opcode::Oack): {
        StringReader reader(d.subspan(2));
        auto options = DecodeOptions(reader);
        if (auto* e = std::get_if<DecodeError>(&options)) return *e;
        // DecodeOptions returns an empty list for a bare opcode or one followed only by zeros;
        // that is fine in a request but acknowledges nothing here.
        if (std::get<std::vector<Option>>(options).empty()) return DecodeError{"OACK without options"};
        return Packet{Oack{std::move(std::get<std::vector<Option>>(options))}};
    }
    default:
        return DecodeError{"unknown opcode " + std::to_string(PeekOpcode(d))};
    }
}

void EncodeRequest(std::vector<std::uint8_t>& out, const Request& r) {
    PutBe16(out, static_cast<std::uint16_t>(r.opcode));
    PutString(out, r.filename);
    // modeText wins over mode when set, so a decoded request is encoded again with the client's
    // spelling; mode only supplies the name when the text is empty.
    PutString(out, r.modeText.empty() ? (r.mode == Mode::Netascii ? "netascii" : r.mode == Mode::Mail ? "mail" : "octet")
                                      : std::string_view(r.modeText));
    for (const auto& o : r.options) {
        PutString(out, o.name);
        PutString(out, o.value);
    }
}

// Unlike the other encoders this overwrites four existing bytes, so out4 must point at kDataHeader
// writable bytes. Block 258 is stored as 01 02.
void EncodeDataHeader(std::uint8_t* out4, std::uint16_t block) {
    out4[0] = 0;
    out4[1] = static_cast<std::uint8_t>(Wire(Opcode::Data));
    out4[2] = static_cast<std::uint8_t>(block >> 8);
    out4[3] = static_cast<std::uint8_t>(block & 0xFF);
}

// payload must not view out itself, because growing the vector may move its bytes.
void EncodeData(std::vector<std::uint8_t>& out, std::uint16_t block, std::span<const std::uint8_t> payload) {
    PutBe16(out, Wire(Opcode::Data));
    PutBe16(out, block);
    out.insert(out.end(), payload.begin(), payload.end());
}

void EncodeAck(std::vector<std::uint8_t>& out, std::uint16_t block) {
    PutBe16(out, Wire(Opcode::Ack));
    PutBe16(out, block);
}

void EncodeError(std::vector<std::uint8_t>& out, ErrorCode code, std::string_view message) {
    PutBe16(out, Wire(Opcode::Error));
    PutBe16(out, static_cast<std::uint16_t>(code));
    // An embedded zero would end the message early on the client's side.
    std::string text(message);
    // Done on a copy since message is a read-only view; the length stays the same.
    std::replace(text.begin(), text.end(), '\0', ' ');
    PutString(out, text);
}

// An empty list writes just the opcode, which Decode refuses, so callers need at least one option.
void EncodeOack(std::vector<std::uint8_t>& out, const std::vector<Option>& options) {
    PutBe16(out, Wire(Opcode::Oack));
    for (const auto& o : options) {
        PutString(out, o.name);
        PutString(out, o.value);
    }
}

}  // namespace tftp
