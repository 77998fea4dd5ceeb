// The channel's bytes: key derivation, the request path and JSON, encryption checked against
// OpenSSL directly, and every way an answer can be unusable.
#include <gtest/gtest.h>

#include <string>

#include "channel/KyChannelWire.h"
#include "support/ChannelServer.h"

namespace ky {
namespace {

// Writes two lower-case digits per byte, high half first, so 0xAB becomes "ab" and a 16-byte key
// becomes 32 characters that compare directly with the expected column.
std::string KeyHex(const ChannelKey& key) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char b : key) s += std::string{d[b >> 4], d[b & 15]};
    return s;
}

TEST(ChannelWire, SessionKeyFromTheSecureKeyText) {
    // Digits fill the key from the front and the bytes not reached stay zero: 20 digits set 10
    // bytes and leave 6. Text with an odd count, more than 32 digits or a character that is not
    // hex sets nothing, so "abc" does not yield a key starting with ab.
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"00112233445566778899AaBbCcDdEeFf", "00112233445566778899aabbccddeeff"},
        {"0102030405060708090a", "0102030405060708090a000000000000"},
        {"deadbeef", "deadbeef000000000000000000000000"},
        {"00112233445566778899aabbccddeeff0", std::string(32, '0')},  // 33 digits
        {"0g", std::string(32, '0')},
        {"abc", std::string(32, '0')},  // odd
        {"", std::string(32, '0')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyHex(ChannelKeyFromText(c.text)), c.expected) << c.text;
        // The kit's independent reading agrees.
        EXPECT_EQ(testkit::ChannelKeyBytes(c.text),
                  std::string(reinterpret_cast<const char*>(ChannelKeyFromText(c.text).data()), 16));
    }
}

TEST(ChannelWire, RequestPathCarriesTheWholeUserId) {
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so an ID narrowed to int on
    // its way into the path would come out negative.
    EXPECT_EQ(ChannelRequestParam(4000000000ull, 3), "channel/put?userid=4000000000&version=3");
    // The largest 64-bit ID, 2^64-1, would print as -1 if it were formatted as signed.
    EXPECT_EQ(ChannelRequestParam(18446744073709551615ull, 0),
              "channel/put?userid=18446744073709551615&version=0");
}

TEST(ChannelWire, RequestJsonIsStyledWithIntegerMembers) {
    // Members not set here must still be written with their defaults, which is where "accept" as
    // empty text and "platformVersion" as 0 come from.
    ChannelLoginInfo info;
    info.strSessionID = "S1";
    info.strDeviceSign = "DS";
    info.strAppName = "PC-app";
    info.strClientVersion = "1.2";
    info.nBusinessType = 40;
    info.nProtocolVersion = 200;
    ChannelMessage ping;
    ping.strType = "ping";
    ping.nSequence = 2;
    ping.llCreateTime = 1767225600;
    // The whole text is compared, so indentation, the sorted member order and the final newline
    // are all fixed by this test. The 7 passed beside the info becomes "lastSequence", and a
    // message without data text still gets an empty "data" object.
    EXPECT_EQ(BuildChannelRequestJson(info, 7, {ping}),
              "{\n"
              "   \"accept\" : \"\",\n"
              "   \"appName\" : \"PC-app\",\n"
              "   \"businessType\" : 40,\n"
              "   \"clientVersion\" : \"1.2\",\n"
              "   \"devicesign\" : \"DS\",\n"
              "   \"lastSequence\" : 7,\n"
              "   \"messages\" : [\n"
              "      {\n"
              "         \"createTime\" : 1767225600,\n"
              "         \"data\" : {},\n"
              "         \"needAck\" : 0,\n"
              "         \"overdueTime\" : 0,\n"
              "         \"sequence\" : 2,\n"
              "         \"type\" : \"ping\"\n"
              "      }\n"
              "   ],\n"
              "   \"platformVersion\" : 0,\n"
              "   \"protocolVersion\" : 200,\n"
              "   \"sessionID\" : \"S1\"\n"
              "}\n");
}

TEST(ChannelWire, EachMessageDataIsParsedOnItsOwn) {
    // One message with valid data, one with text that does not parse and one with none go out
    // together, to show that a bad one neither spoils its neighbours nor stops the request.
    ChannelMessage a, b, c;
    a.strType = "x";
    a.strData = R"({"k":[1,2]})";
    a.bNeedAck = true;
    b.strType = "y";
    b.strData = "not json";
    c.strType = "z";  // empty data
    Json::Value root;
    // Reading the request back gives access to single members without fixing the layout a second
    // time.
    ASSERT_TRUE(ParseJsonAnswer(BuildChannelRequestJson({}, 0, {a, b, c}), root));
    EXPECT_EQ(root["messages"][0]["data"]["k"][1].asInt(), 2);
    // Comparing with Json::Value(1) also checks the type: a boolean true would not be equal to the
    // integer 1.
    EXPECT_EQ(root["messages"][0]["needAck"], Json::Value(1));
    // Text that does not parse is replaced by an empty object; it is not passed on as a string or
    // null.
    EXPECT_EQ(root["messages"][1]["data"], Json::Value(Json::objectValue));
    EXPECT_EQ(root["messages"][2]["data"], Json::Value(Json::objectValue));
}

TEST(ChannelWire, BodyDecryptsWithOpenSsl) {
    const std::string key = "00112233445566778899aabbccddeeff";
    // The lengths are an exact block, less than a block and many blocks. Padded they are 32, 16
    // and 1008 bytes, which Base64 turns into 44, 24 and 1344 characters.
    for (const std::string& plain : {std::string("0123456789abcdef"), std::string("{}\n"),
                                    std::string(1000, 'q')}) {
        std::string body, back;
        ASSERT_TRUE(EncryptChannelText(ChannelKeyFromText(key), plain, body));
        // The Base64 text must be one line, since some encoders break it at a fixed width.
        EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
        // A whole block of padding on a multiple of 16.
        EXPECT_EQ(body.size(), 4 * ((plain.size() / 16 * 16 + 16 + 2) / 3));
        // The test kit decrypts first, from the key text, so a mistake shared by the channel's own
        // encryption and decryption cannot hide.
        ASSERT_TRUE(testkit::ChannelDecrypt(key, body, back));
        EXPECT_EQ(back, plain);
        std::string mine;
        // The same body then goes through the channel's own decryption, which reports a result
        // code and fills the text.
        EXPECT_EQ(DecryptChannelBody(ChannelKeyFromText(key), body.data(),
                                     static_cast<int>(body.size()), mine),
                  ChannelDecode::kOk);
        EXPECT_EQ(mine, plain);
    }
}

TEST(ChannelWire, UnusableAnswers) {
    const std::string key = "0102030405060708090a0b0c0d0e0f10";
    const ChannelKey k = ChannelKeyFromText(key);
    // Wraps the pointer and int length that the decryption takes, with the key fixed for all the
    // cases below.
    auto decode = [&](const std::string& body, std::string& plain) {
        return DecryptChannelBody(k, body.data(), static_cast<int>(body.size()), plain);
    };
    std::string plain;
    // Base64 step.
    EXPECT_EQ(decode("", plain), ChannelDecode::kBase64Error);
    const std::string good = testkit::ChannelEncrypt(key, R"({"errorCode":200})");
    // A space inside the text is refused, although the line breaks in the next case are accepted.
    EXPECT_EQ(decode(good.substr(0, 4) + " " + good.substr(4), plain), ChannelDecode::kBase64Error);
    // CR LF and a bare LF are both skipped. They are put after 8 and 16 characters, between groups
    // of four.
    EXPECT_EQ(decode(good.substr(0, 8) + "\r\n" + good.substr(8, 8) + "\n" + good.substr(16), plain),
              ChannelDecode::kOk);
    EXPECT_EQ(plain, R"({"errorCode":200})");
    // Decryption step: a length that is not whole blocks, a wrong key (bad padding).
    EXPECT_EQ(decode("QUJD", plain), ChannelDecode::kDecryptError);
    // This key text sets the first byte to ff where the reader's key has 01, so the keys differ
    // from the start.
    std::string wrongKey = testkit::ChannelEncrypt("ffff", R"({"errorCode":200})");
    EXPECT_EQ(decode(wrongKey, plain), ChannelDecode::kDecryptError);
}

TEST(ChannelWire, PaddingBytesAreChecked) {
    // The last plain byte 0 or 17, or pad bytes that differ, encrypted without padding.
    const std::string key = "00112233445566778899aabbccddeeff";
    const ChannelKey k = ChannelKeyFromText(key);
    // The explicit length keeps the zero byte, because a string built from a plain literal ends at
    // the first NUL. In "\x01\x02" the final 2 claims two pad bytes, but the one before it is 1.
    for (const std::string& last : {std::string("\x00", 1), std::string("\x11"),
                                   std::string("\x01\x02"), std::string("\x01")}) {
        // Filled up to exactly one block, so the chosen ending lands where the padding is read.
        const std::string block = std::string(16 - last.size(), 'a') + last;
        const std::string body = testkit::ChannelEncryptRaw(key, block);
        std::string plain;
        // A single final 1 is correct padding for 15 bytes of text, the one ending that must pass.
        const ChannelDecode expected =
            last == "\x01" ? ChannelDecode::kOk : ChannelDecode::kDecryptError;
        // The failure message shows the last byte as a number, since these bytes do not print.
        EXPECT_EQ(DecryptChannelBody(k, body.data(), static_cast<int>(body.size()), plain),
                  expected)
            << static_cast<int>(static_cast<unsigned char>(last.back()));
    }
}

TEST(ChannelWire, AnswerReading) {
    ChannelAnswer a;
    // Numbers may arrive as text: errorCode "500", userid "4000000000" and needAck "1" must read
    // like plain numbers. The timestamp is the largest 64-bit value.
    ASSERT_TRUE(ParseChannelAnswer(
        R"({"errorCode":"500","timestamp":18446744073709551615,"messages":[)"
        R"({"type":"kickout","sequence":4,"needAck":1,"data":{"sessionID":"S"}},)"
        R"({"type":"update_info","sequence":-1,"data":{"userid":"4000000000"}},)"
        R"({"type":"custom","data":[1,{"a":"b"}]},)"
        R"({"needAck":"1"}]})",
        a));
    EXPECT_EQ(a.nErrorCode, 500);
    EXPECT_EQ(a.ullTimeStamp, 18446744073709551615ull);
    ASSERT_EQ(a.messages.size(), 4u);
    EXPECT_EQ(a.messages[0].strSessionID, "S");
    EXPECT_TRUE(a.messages[0].bNeedAck);
    EXPECT_EQ(a.messages[1].nSequence, -1);
    EXPECT_EQ(a.messages[1].ullUserID, 4000000000ull);
    EXPECT_EQ(a.messages[2].nSequence, 0);  // missing reads 0
    // Data of a type with no special reading is kept whole, here an array, and can be written out
    // again.
    EXPECT_EQ(WriteStyledJson(a.messages[2].data), "[\n   1,\n   {\n      \"a\" : \"b\"\n   }\n]\n");
    EXPECT_TRUE(a.messages[3].strType.empty());
    EXPECT_TRUE(a.messages[3].bNeedAck);
    // The same answer object is used again, so values left from the previous parse would show
    // here.
    EXPECT_TRUE(ParseChannelAnswer("{}", a));
    EXPECT_EQ(a.ullTimeStamp, 0u);
    EXPECT_TRUE(a.messages.empty());

    // Only text that does not parse is unusable.
    std::string deep;
    // Nesting this deep must end in an ordinary false, not in an exception or an exhausted stack.
    for (int i = 0; i < 10000; ++i) deep += "[";
    for (const std::string& bad : {std::string("not json"), std::string(""), deep})
        EXPECT_FALSE(ParseChannelAnswer(bad, a)) << bad.substr(0, 60);

    // A member of an unexpected type reads as missing; an element of "messages" that is not an
    // object is skipped alone. Each row: answer, errorCode, timestamp, the messages read as
    // "type/sequence/needAck/sessionID/userid".
    struct Row {
        // In "x/3/0//0" the empty part is the session ID and the last 0 the user ID. That row has
        // six elements but one object; the object inside the nested array is not read.
        std::string answer;
        int errorCode;
        std::uint64_t timestamp;
        std::vector<std::string> messages;
    } rows[] = {
        {"null", 0, 0, {}},
        {"[1]", 0, 0, {}},
        {"5", 0, 0, {}},
        {R"("text")", 0, 0, {}},
        {R"({"errorCode":[1],"timestamp":{}})", 0, 0, {}},
        {R"({"errorCode":200,"timestamp":[7],"messages":{"a":1}})", 200, 0, {}},
        {R"({"timestamp":9,"messages":"none"})", 0, 9, {}},
        {R"({"messages":[5,{"type":"x","sequence":3},null,"s",[{"type":"y"}],true]})", 0, 0,
         {"x/3/0//0"}},
        {R"({"messages":[{"type":["kickout"],"sequence":{},"needAck":[1]}]})", 0, 0, {"/0/0//0"}},
        {R"({"messages":[{"type":"kickout","sequence":4,"data":"S"}]})", 0, 0, {"kickout/4/0//0"}},
        {R"({"messages":[{"type":"kickout","data":5}]})", 0, 0, {"kickout/0/0//0"}},
        {R"({"messages":[{"type":"session_timeout","data":{"sessionID":{}}}]})", 0, 0,
         {"session_timeout/0/0//0"}},
        {R"({"messages":[{"type":"kickout","data":{"sessionID":"S1"}}, 7]})", 0, 0,
         {"kickout/0/0/S1/0"}},
        {R"({"messages":[{"type":"update_info","data":{"userid":[]}}]})", 0, 0,
         {"update_info/0/0//0"}},
        {R"({"messages":[{"type":"ack","needAck":1,"data":[]}]})", 0, 0, {"ack/0/1//0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        // Even null or a bare number counts as an answer here, with every field at its default.
        ASSERT_TRUE(ParseChannelAnswer(row.answer, a));
        EXPECT_EQ(a.nErrorCode, row.errorCode);
        EXPECT_EQ(a.ullTimeStamp, row.timestamp);
        // Joining the fields into strings lets one comparison check the number, order and content
        // of the messages.
        std::vector<std::string> read;
        for (const ChannelIncoming& m : a.messages)
            read.push_back(m.strType + "/" + std::to_string(m.nSequence) + "/" +
                           std::to_string(m.bNeedAck ? 1 : 0) + "/" + m.strSessionID + "/" +
                           std::to_string(m.ullUserID));
        EXPECT_EQ(read, row.messages);
    }
}

}  // namespace
}  // namespace ky
