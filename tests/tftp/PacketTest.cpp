// The codec from tables of literal byte strings.
#include <gtest/gtest.h>

#include "tftp/Packet.h"

using namespace tftp;
using namespace std::string_literals;

namespace {

// A view, not a copy: the string must outlive the span and whatever decoded packet still points
// into it. A temporary literal will do for requests, whose fields the tests read after it is gone,
// but DATA payloads need a named string.
std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes its length from the vector, so NUL bytes survive and the result compares directly with an
// "..."s literal.
std::string Str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// reasonPart is only a piece of the expected reason, so the wording around it may change without
// breaking the row.
struct BadCase {
    const char* what;
    std::string bytes;
    const char* reasonPart;
};
// Named by its label, so test names stay the same from build to build
// (gtest would otherwise print the struct's bytes, pointers included).
[[maybe_unused]] void PrintTo(const BadCase& row, std::ostream* os) { *os << row.what; }


class tftp_DecodeMalformed : public testing::TestWithParam<BadCase> {};

TEST_P(tftp_DecodeMalformed, IsRefusedWithAReason) {
    const auto& c = GetParam();
    // The ASSERT has to come before std::get, which would throw if the bytes had decoded to a
    // packet after all.
    auto r = Decode(Bytes(c.bytes));
    ASSERT_TRUE(std::holds_alternative<DecodeError>(r)) << c.what;
    EXPECT_NE(std::get<DecodeError>(r).reason.find(c.reasonPart), std::string::npos)
        << c.what << ": " << std::get<DecodeError>(r).reason;
}

// The s suffix keeps embedded NULs, where a plain char pointer would end at the first. Literals
// are split before a letter or digit that a hex escape would swallow: "\x00" "blksize" written as
// one would begin with the byte 0x0B. Opcodes are read high byte first, so 01 00 is 256 and not 1.
INSTANTIATE_TEST_SUITE_P(
    tftp_Codec, tftp_DecodeMalformed,
    testing::Values(
        BadCase{"empty", ""s, "too short"},
        BadCase{"one byte", "\x00"s, "too short"},
        BadCase{"unknown opcode 0", "\x00\x00"s, "unknown opcode 0"},
        BadCase{"unknown opcode 7", "\x00\x07xyz"s, "unknown opcode 7"},
        BadCase{"opcode 256", "\x01\x00"s, "unknown opcode 256"},
        BadCase{"RRQ no name NUL", "\x00\x01name"s, "file name"},
        BadCase{"RRQ empty name", "\x00\x01\x00octet\x00"s, "empty file name"},
        BadCase{"RRQ no mode", "\x00\x01name\x00"s, "mode"},
        BadCase{"RRQ mode without NUL", "\x00\x01name\x00octet"s, "mode"},
        BadCase{"RRQ unknown mode", "\x00\x01name\x00" "binary\x00"s, "unknown transfer mode \"binary\""},
        BadCase{"WRQ odd option count", "\x00\x02name\x00octet\x00" "blksize\x00"s, "has no value"},
        BadCase{"option value without NUL", "\x00\x01name\x00octet\x00" "blksize\x00" "1024"s, "has no value"},
        BadCase{"option name without NUL", "\x00\x01name\x00octet\x00" "blk"s, "not terminated"},
        BadCase{"empty option name", "\x00\x01name\x00octet\x00\x00" "5\x00"s, "empty option name"},
        BadCase{"short DATA", "\x00\x03\x00"s, "DATA shorter"},
        BadCase{"short ACK", "\x00\x04\x00"s, "ACK shorter"},
        BadCase{"long ACK", "\x00\x04\x00\x01\x00"s, "ACK longer"},
        BadCase{"short ERROR", "\x00\x05\x00"s, "ERROR shorter"},
        BadCase{"ERROR without NUL", "\x00\x05\x00\x01oops"s, "not terminated"},
        BadCase{"OACK without options", "\x00\x06"s, "without options"},
        BadCase{"OACK odd count", "\x00\x06tsize\x00"s, "has no value"}));

TEST(tftp_Codec, RequestFieldsOptionsInOrderAndModesAnyCase) {
    // The mode is matched without regard to case, while modeText and the option names keep the
    // sender's spelling.
    auto r = DecodeRequest(Bytes("\x00\x01" "dir/boot.bin\x00NetASCII\x00" "BlkSize\x00" "1468\x00tsize\x00" "0\x00"s));
    ASSERT_TRUE(std::holds_alternative<Request>(r));
    const auto& q = std::get<Request>(r);
    EXPECT_EQ(q.opcode, Opcode::Rrq);
    EXPECT_EQ(q.filename, "dir/boot.bin");
    EXPECT_EQ(q.mode, Mode::Netascii);
    EXPECT_EQ(q.modeText, "NetASCII");
    // Fatal, since the two lines below index into the vector.
    ASSERT_EQ(q.options.size(), 2u);
    EXPECT_EQ(q.options[0], (Option{"BlkSize", "1468"}));
    EXPECT_EQ(q.options[1], (Option{"tsize", "0"}));

    // Mail is a mode the decoder knows, so it yields a Request and not an "unknown transfer mode"
    // error.
    auto mail = DecodeRequest(Bytes("\x00\x02x\x00MAIL\x00"s));
    ASSERT_TRUE(std::holds_alternative<Request>(mail));
    EXPECT_EQ(std::get<Request>(mail).mode, Mode::Mail);
}

TEST(tftp_Codec, ZeroPaddingAfterTheLastFieldIsTolerated) {
    // The first NUL after "octet" ends the mode and the other three are padding. The tolerance
    // holds only for zeros up to the end: in the "empty option name" row a NUL followed by "5" is
    // refused.
    auto r = DecodeRequest(Bytes("\x00\x01name\x00octet\x00\x00\x00\x00"s));
    ASSERT_TRUE(std::holds_alternative<Request>(r));
    EXPECT_TRUE(std::get<Request>(r).options.empty());
}

TEST(tftp_Codec, DecodeRequestRefusesOtherOpcodes) {
    // A well-formed ACK of block 1, so the refusal comes from the opcode and not from the length.
    auto r = DecodeRequest(Bytes("\x00\x04\x00\x01"s));
    ASSERT_TRUE(std::holds_alternative<DecodeError>(r));
    EXPECT_NE(std::get<DecodeError>(r).reason.find("opcode 4"), std::string::npos);
}

// Every prefix of a valid request either fails or is a valid shorter
// request; none may crash or read past the end.
TEST(tftp_Codec, EveryPrefixOfValidPacketsIsHandled) {
    // One packet for each kind of layout: a request with options, DATA, ACK, ERROR and OACK. A WRQ
    // is left out, as it differs from the RRQ only in its opcode.
    const std::string packets[] = {
        "\x00\x01" "file.bin\x00octet\x00" "blksize\x00" "1024\x00tsize\x00" "0\x00"s,
        "\x00\x03\x12\x34payload"s,
        "\x00\x04\xff\xff"s,
        "\x00\x05\x00\x02" "denied\x00"s,
        "\x00\x06" "blksize\x00" "1024\x00"s,
    };
    for (const auto& p : packets) {
        // Guards the table itself: if a full packet didn't decode, its prefixes would be refused
        // for the wrong reason and the loop would prove nothing.
        ASSERT_FALSE(std::holds_alternative<DecodeError>(Decode(Bytes(p)))) << "full packet must decode";
        for (std::size_t n = 0; n < p.size(); ++n) {
            // A string of its own, which must live as long as r, because a decoded DATA views its
            // bytes.
            const std::string prefix = p.substr(0, n);
            auto r = Decode(Bytes(prefix));
            // The empty prefix has to leave here as too short, since prefix.back() below needs at
            // least one byte.
            if (std::holds_alternative<DecodeError>(r)) continue;
            const auto& packet = std::get<Packet>(r);
            // Only a request ending on a field boundary, a DATA of fewer bytes
            // or an OACK with fewer options may decode.
            const bool fieldBoundary = prefix.back() == '\0';
            // The request cut after "octet" and its NUL, at 17 bytes, is a valid request without
            // options. A cut ACK or ERROR may not decode at all: it would land in the else branch,
            // which admits only DATA. The DATA packet decodes from its 4-byte header on, so at 4
            // to 10 of its 11 bytes.
            if (std::holds_alternative<Request>(packet) || std::holds_alternative<Oack>(packet))
                EXPECT_TRUE(fieldBoundary) << "prefix of " << n << " bytes";
            else
                EXPECT_TRUE(std::holds_alternative<Data>(packet)) << "prefix of " << n << " bytes";
        }
    }
}

TEST(tftp_Codec, DataViewsPayloadAndAllowsEmpty) {
    // Kept in a named string because the payload checked below points into it.
    const auto full = "\x00\x03\x00\x07" "abc"s;
    auto r = Decode(Bytes(full));
    const auto& d = std::get<Data>(std::get<Packet>(r));
    EXPECT_EQ(d.block, 7);
    EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()), "abc");
    // Four bytes are a complete DATA packet. An empty payload must not count as too short, as it
    // ends a transfer whose size is an exact multiple of the block size.
    const auto empty = "\x00\x03\xff\xff"s;
    const auto e = Decode(Bytes(empty));
    EXPECT_EQ(std::get<Data>(std::get<Packet>(e)).block, 0xFFFF);
    EXPECT_TRUE(std::get<Data>(std::get<Packet>(e)).payload.empty());
}

TEST(tftp_Codec, EncodersProduceTheRfcBytes) {
    struct Row {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string expected;
    };
    // Each block below fills a fresh vector, so no row can carry bytes left by the encoder before
    // it.
    std::vector<Row> rows;
    {
        std::vector<std::uint8_t> v;
        // The two bytes of the block number differ, so a swapped byte order would show.
        EncodeAck(v, 0x0102);
        rows.push_back({"ACK", v, "\x00\x04\x01\x02"s});
    }
    {
        std::vector<std::uint8_t> v;
        const std::string payload = "xy";
        EncodeData(v, 65535, Bytes(payload));
        rows.push_back({"DATA", v, "\x00\x03\xff\xffxy"s});
    }
    {
        std::vector<std::uint8_t> v;
        // A NUL inside the text would end the message early for the receiver, so the encoder
        // writes a space in its place and adds the one terminator.
        EncodeError(v, ErrorCode::DiskFull, "full\0disk"s);
        rows.push_back({"ERROR with NUL in text", v, "\x00\x05\x00\x03" "full disk\x00"s});
    }
    {
        std::vector<std::uint8_t> v;
        EncodeOack(v, {{"blksize", "1428"}, {"tsize", "99"}});
        rows.push_back({"OACK", v, "\x00\x06" "blksize\x00" "1428\x00tsize\x00" "99\x00"s});
    }
    {
        std::vector<std::uint8_t> v;
        // modeText is empty and "netascii" is still written: the encoder can name the mode from
        // the enum alone.
        EncodeRequest(v, Request{Opcode::Wrq, "a.txt", Mode::Netascii, "", {{"windowsize", "8"}}});
        rows.push_back({"WRQ", v, "\x00\x02" "a.txt\x00netascii\x00windowsize\x00" "8\x00"s});
    }
    for (const auto& r : rows) EXPECT_EQ(Str(r.bytes), r.expected) << r.what;
}

TEST(tftp_Codec, RoundTrip) {
    // The requests carry the modeText that will come back, since decoding fills it from the wire.
    // With an empty one, as in the WRQ row above, the decoded request would hold "netascii"
    // instead.
    const std::vector<Packet> packets = {
        Request{Opcode::Rrq, "pxelinux.0", Mode::Octet, "octet", {}},
        Request{Opcode::Wrq, "up/load.img", Mode::Netascii, "netascii", {{"tsize", "12345"}, {"blksize", "8"}}},
        Ack{0}, Ack{65535},
        ErrorPacket{8, "Option negotiation refused"},
        ErrorPacket{1, ""},
        Oack{{{"windowsize", "16"}}},
    };
    for (const auto& p : packets) {
        std::vector<std::uint8_t> bytes;
        // The encoder is chosen at compile time by the type held. A type without a branch, such as
        // Data, would leave bytes empty, and the ASSERT after Decode would then fail.
        std::visit([&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Request>) {
                EncodeRequest(bytes, v);
            } else if constexpr (std::is_same_v<T, Ack>) {
                EncodeAck(bytes, v.block);
            } else if constexpr (std::is_same_v<T, ErrorPacket>) {
                EncodeError(bytes, static_cast<ErrorCode>(v.code), v.message);
            } else if constexpr (std::is_same_v<T, Oack>) {
                EncodeOack(bytes, v.options);
            }
        }, p);
        auto back = Decode(bytes);
        ASSERT_TRUE(std::holds_alternative<Packet>(back));
        const auto& q = std::get<Packet>(back);
        // Checked first because std::get on q throws if it holds another type than p. After that,
        // just one of the four comparisons below runs.
        ASSERT_EQ(q.index(), p.index());
        if (auto* r = std::get_if<Request>(&p)) {
            EXPECT_EQ(std::get<Request>(q), *r);
        }
        if (auto* a = std::get_if<Ack>(&p)) {
            EXPECT_EQ(std::get<Ack>(q), *a);
        }
        if (auto* e = std::get_if<ErrorPacket>(&p)) {
            EXPECT_EQ(std::get<ErrorPacket>(q), *e);
        }
        if (auto* o = std::get_if<Oack>(&p)) {
            EXPECT_EQ(std::get<Oack>(q), *o);
        }
    }
}

TEST(tftp_Errors, MessageTableAndSystemErrorMapping) {
    EXPECT_EQ(ErrorText(1), "File not found");
    EXPECT_EQ(ErrorText(3), "Disk full or allocation exceeded");
    EXPECT_EQ(ErrorText(8), "Option negotiation refused");
    // A code outside the table still gives a usable text, with the number in it.
    EXPECT_EQ(ErrorText(42), "Unknown error code 42");
    struct Row {
        std::errc e;
        ErrorCode code;
    } rows[] = {
        {std::errc::no_such_file_or_directory, ErrorCode::FileNotFound},
        {std::errc::permission_denied, ErrorCode::AccessViolation},
        {std::errc::read_only_file_system, ErrorCode::AccessViolation},
        {std::errc::no_space_on_device, ErrorCode::DiskFull},
        {std::errc::file_too_large, ErrorCode::DiskFull},
        {std::errc::file_exists, ErrorCode::FileExists},
        {std::errc::io_error, ErrorCode::NotDefined},
    };
    // Several system errors share one code: a read-only file system counts as an access violation,
    // a file too large as a full disk. What has no counterpart becomes NotDefined.
    for (const auto& r : rows) EXPECT_EQ(FromSystemError(std::make_error_code(r.e), "ctx").code, r.code);
    const auto other = FromSystemError(std::make_error_code(std::errc::io_error), "Read failed");
    // rfind from position 0 can match only at the start, so this tests the prefix. The system's
    // own text after the colon differs between platforms and is left unchecked.
    EXPECT_EQ(other.message.rfind("Read failed: ", 0), 0u) << other.message;
    // Out of descriptors or memory: the name is not at fault, and the client
    // is told so (an open that fails with EMFILE is no missing file).
    for (const auto e : {std::errc::too_many_files_open, std::errc::too_many_files_open_in_system,
                         std::errc::not_enough_memory}) {
        const auto told = FromSystemError(std::make_error_code(e), "Cannot open the file");
        EXPECT_EQ(told.code, ErrorCode::NotDefined);
        // The whole message is the fixed text: here the context passed in does not appear, unlike
        // "Read failed: " above.
        EXPECT_EQ(told.message, kOutOfResources);
    }
}

}  // namespace

namespace {

TEST(tftp_Codec, PrintableEscapesControlBytesAndCutsLongText) {
    using namespace std::string_literals;
    EXPECT_EQ(Printable("boot\\pxe.0"), "boot\\pxe.0") << "backslashes are path separators, kept";
    EXPECT_EQ(Printable("a\x01" "b\x7f\n"s), "a\\x01b\\x7F\\x0A");
    EXPECT_EQ(Printable("caf\xc3\xa9"), "caf\xc3\xa9") << "UTF-8 letters pass";
    // The marker comes on top of the limit: 4 characters kept plus 3 dots.
    EXPECT_EQ(Printable(std::string(10, 'x'), 4), "xxxx...");
    // Everything that can end, start or reorder a displayed line, so a
    // requested name cannot forge a log line of its own.
    struct Row {
        std::string in, out;
    } rows[] = {
        {"a\u2028[TransferComplete] x", "a\\u2028[TransferComplete] x"},
        {"a\u2029b", "a\\u2029b"},
        {"a\u0085b", "a\\u0085b"},
        {"a\u0080b\u009fc", "a\\u0080b\\u009Fc"},
        {"evil\u202egpj.exe", "evil\\u202Egpj.exe"},
        {"\u202a\u202b\u202c\u202d", "\\u202A\\u202B\\u202C\\u202D"},
        {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        {"\u200e\u200f\u061c", "\\u200E\\u200F\\u061C"},
        {"caf\xe9", "caf\\xE9"},                        // Latin-1, not UTF-8
        {"\xc0\xaf", "\\xC0\\xAF"},                   // overlong '/'
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},            // a surrogate
        {"\xe2\x80", "\\xE2\\x80"},                   // cut short
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},   // past U+10FFFF
        {"\xe6\x97\xa5\xf0\x9f\x98\x80", "\xe6\x97\xa5\xf0\x9f\x98\x80"},  // CJK and emoji pass
    };
    // The encoding is passed explicitly because the default follows the build, and these results
    // hold for UTF-8 only.
    for (const auto& r : rows) EXPECT_EQ(Printable(r.in, 200, TextEncoding::Utf8), r.out) << r.out;
    // An ESC byte inside the mode shows that the decoder escapes what it quotes in a reason. The
    // literal is split after it because "e" is a hex digit.
    auto r = DecodeRequest(Bytes("\x00\x01" "f\x00" "oct\x1b" "et\x00"s));
    ASSERT_TRUE(std::holds_alternative<DecodeError>(r));
    EXPECT_EQ(std::get<DecodeError>(r).reason, "unknown transfer mode \"oct\\x1Bet\"");
}

TEST(tftp_Codec, PrintableKeepsTheCharactersOfEachEncoding) {
    using namespace std::string_literals;
    // A name in the Windows code page is the program's own text there: only
    // what breaks a line is escaped. In UTF-8 the same bytes are no text.
    struct Row {
        // The same input with its expected text under each encoding. 0xFC alone is a letter in a
        // code page but an invalid sequence in UTF-8, so only the second column keeps it.
        std::string in, utf8, codePage;
    } rows[] = {
        {"B\xFC" "cher.bin", "B\\xFCcher.bin", "B\xFC" "cher.bin"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\r\nb\x7f\x00"s, "a\\x0D\\x0Ab\\x7F\\x00", "a\\x0D\\x0Ab\\x7F\\x00"},
        {"\x85\x93quoted\x94", "\\x85\\x93quoted\\x94", "\x85\x93quoted\x94"},  // an ellipsis and quotes in 1252
        {"\x82\xa0", "\\x82\\xA0", "\x82\xa0"},  // a Shift-JIS character
        {"a\u2028b", "a\\u2028b", "a\u2028b"},  // three bytes of the code page, none a control
    };
    for (const auto& r : rows) {
        EXPECT_EQ(Printable(r.in, 200, TextEncoding::Utf8), r.utf8) << r.utf8;
        EXPECT_EQ(Printable(r.in, 200, TextEncoding::CodePage), r.codePage) << r.codePage;
        // Without the encoding argument the result must be that of kNativeEncoding, so the
        // expected column depends on the platform built for.
        EXPECT_EQ(Printable(r.in), kNativeEncoding == TextEncoding::Utf8 ? r.utf8 : r.codePage) << "the build's own";
    }
    // The cut: at most max bytes before the marker, never inside an escape
    // or a UTF-8 sequence.
    std::string fiftyEscapes;
    // The escape as text, four characters long, not the byte 0x01. Fifty of them fill the limit of
    // 200 in the last row exactly, though the input has 1000 bytes.
    for (int i = 0; i < 50; ++i) fiftyEscapes += "\\x01";
    // max counts bytes of output, not of input. "ab" plus the four-character escape of 0xFC needs
    // 6, so at 5 the escape is left out whole. In the code page the same input is 5 bytes and fits
    // without a marker. U+202E takes six characters as an escape, so after "a" it would need 7 and
    // is dropped at 6.
    struct Cut {
        std::string in;
        std::size_t max;
        TextEncoding encoding;
        std::string out;
    } cuts[] = {
        {"ab\xFC" "cd", 5, TextEncoding::Utf8, "ab..."},
        {"ab\xFC" "cd", 6, TextEncoding::Utf8, "ab\\xFC..."},
        {"ab\xFC" "cd", 5, TextEncoding::CodePage, "ab\xFC" "cd"},
        {"ab\xFC" "cd", 4, TextEncoding::CodePage, "ab\xFC" "c..."},
        {"a\u202e" "b", 6, TextEncoding::Utf8, "a..."},
        {"\xe6\x97\xa5\xe6\x97\xa5", 5, TextEncoding::Utf8, "\xe6\x97\xa5..."},
        {std::string(1000, '\x01'), 200, TextEncoding::Utf8, fiftyEscapes + "..."},
    };
    for (const auto& c : cuts) EXPECT_EQ(Printable(c.in, c.max, c.encoding), c.out) << c.out;
}

}  // namespace
