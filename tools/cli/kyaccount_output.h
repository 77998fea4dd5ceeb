// What kyaccount prints: lines of text, or with --json one JSON object per line. Results and
// events go to standard output; failures, hints and warnings to standard error. Every line is
// flushed as it is written, so a script reading a pipe sees each event when it happens.
// Callers never hand a secret to it: the values printed are what the caller put in.
#pragma once

#include <string>
#include <vector>

namespace kycli {

// Overwrites the text's bytes and empties it.
void Scrub(std::string& text);

// `text` as a JSON string, quotes included; invalid UTF-8 becomes U+FFFD.
std::string JsonString(const std::string& text);

// The members of one printed line, in order.
class Fields {
public:
    Fields& Text(const char* key, const std::string& value);
    Fields& Int(const char* key, long long value);
    Fields& Bool(const char* key, bool value);
    Fields& TextOrNull(const char* key, bool present, const std::string& value);
    Fields& IntOrNull(const char* key, bool present, long long value);
    Fields& BoolOrNull(const char* key, bool present, bool value);
    Fields& TextList(const char* key, const std::vector<std::string>& values);
    Fields& Append(const Fields& more);

    // The members after an opening "{" and a first member: ,"key":value...
    std::string JsonMembers() const;
    // key=value key="text" ... (a text as it is, a missing value as -, a flag as 1 or 0).
    std::string Words() const;
    // One "  label  value" line per member, the label padded to `width` (a flag as yes or no).
    std::string Table(std::size_t width) const;
    bool Empty() const { return m_fields.empty(); }

private:
    enum class Kind { kText, kNumber, kBool, kNull, kList };
    struct Field {
        std::string key, value;  // value: the text, the digits, "1"/"0", or the list's JSON
        Kind kind;
    };
    std::vector<Field> m_fields;
};

class Output {
public:
    void SetJson(bool json) { m_json = json; }
    bool Json() const { return m_json; }

    // "== NAME" / {"step":NAME,"args":[...]}; `note` says why a step runs out of order.
    void Step(const std::string& name, const std::vector<std::string>& args,
              const std::string& note = "");
    // "event NAME: words" (or `text` after "event NAME") / {"event":NAME,...}
    void Event(const char* name, const Fields& fields, const std::string& text = "");
    // `text` (or "KIND: words") / {"result":KIND,...}
    void Result(const char* kind, const Fields& fields, const std::string& text = "");
    // To standard error: "WHERE: MESSAGE" / {"failure":WHERE,"message":MESSAGE,...}. The last
    // one is repeated in the exit line of --json.
    void Failure(const std::string& where, const std::string& message, const Fields& extra = {});
    // To standard error: "hint: TEXT" / {"hint":TEXT}.
    void Hint(const std::string& text);
    // To standard error: "kyaccount: warning: TEXT" / {"warning":TEXT}.
    void Warning(const std::string& text);
    // "exit status N" / {"exit":N,"reason":...,"message":the last failure}.
    void Exit(int status);

private:
    void Line(bool toStderr, const std::string& line);

    bool m_json = false;
    std::string m_lastFailure;
};

Output& Out();

}  // namespace kycli
