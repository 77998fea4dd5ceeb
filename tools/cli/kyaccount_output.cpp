#include "kyaccount_output.h"

#include <cstdio>
#include <cstring>

#include "kyaccount_args.h"

namespace kycli {

namespace {

// The length of the valid UTF-8 sequence at `at`, 0 when there is none.
std::size_t Utf8Sequence(const std::string& s, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || at + n > s.size()) return 0;
    unsigned long cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[at + k]);
        if ((d >> 6) != 2) return 0;
        cp = (cp << 6) | (d & 0x3Fu);
    }
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
    return n;
}

}  // namespace

void Scrub(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c >= 0x80) {
            const std::size_t n = Utf8Sequence(text, i);
            out += n ? text.substr(i, n) : std::string("\xEF\xBF\xBD");
            i += n ? n : 1;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

Fields& Fields::Text(const char* key, const std::string& value) {
    m_fields.push_back({key, value, Kind::kText});
    return *this;
}

Fields& Fields::Int(const char* key, long long value) {
    m_fields.push_back({key, std::to_string(value), Kind::kNumber});
    return *this;
}

Fields& Fields::Bool(const char* key, bool value) {
    m_fields.push_back({key, value ? "1" : "0", Kind::kBool});
    return *this;
}

Fields& Fields::TextOrNull(const char* key, bool present, const std::string& value) {
    if (!present) m_fields.push_back({key, "", Kind::kNull});
    return present ? Text(key, value) : *this;
}

Fields& Fields::IntOrNull(const char* key, bool present, long long value) {
    if (!present) m_fields.push_back({key, "", Kind::kNull});
    return present ? Int(key, value) : *this;
}

Fields& Fields::BoolOrNull(const char* key, bool present, bool value) {
    if (!present) m_fields.push_back({key, "", Kind::kNull});
    return present ? Bool(key, value) : *this;
}

Fields& Fields::TextList(const char* key, const std::vector<std::string>& values) {
    std::string json = "[";
    for (const std::string& v : values) json += (json.size() > 1 ? "," : "") + JsonString(v);
    m_fields.push_back({key, json + "]", Kind::kList});
    return *this;
}

Fields& Fields::Append(const Fields& more) {
    m_fields.insert(m_fields.end(), more.m_fields.begin(), more.m_fields.end());
    return *this;
}

std::string Fields::JsonMembers() const {
    std::string out;
    for (const Field& f : m_fields) {
        out += "," + JsonString(f.key) + ":";
        switch (f.kind) {
            case Kind::kText: out += JsonString(f.value); break;
            case Kind::kNumber:
            case Kind::kList: out += f.value; break;
            case Kind::kBool: out += f.value == "1" ? "true" : "false"; break;
            case Kind::kNull: out += "null"; break;
        }
    }
    return out;
}

std::string Fields::Words() const {
    std::string out;
    for (const Field& f : m_fields) {
        out += (out.empty() ? "" : " ") + f.key + "=";
        if (f.kind == Kind::kText) out += "\"" + f.value + "\"";
        else if (f.kind == Kind::kNull) out += "-";
        else out += f.value;
    }
    return out;
}

std::string Fields::Table(std::size_t width) const {
    std::string out;
    for (const Field& f : m_fields) {
        std::string label = f.key;
        if (label.size() < width) label.resize(width, ' ');
        std::string value = f.value;
        if (f.kind == Kind::kNull) value = "-";
        if (f.kind == Kind::kBool) value = f.value == "1" ? "yes" : "no";
        out += "  " + label + " " + value + "\n";
    }
    if (!out.empty()) out.pop_back();
    return out;
}

void Output::Line(bool toStderr, const std::string& line) {
    FILE* stream = toStderr ? stderr : stdout;
    if (!toStderr) std::fflush(stderr);
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

void Output::Step(const std::string& name, const std::vector<std::string>& args,
                  const std::string& note) {
    if (!m_json) {
        Line(false, "== " + name + (note.empty() ? "" : " (" + note + ")"));
        return;
    }
    Fields f;
    f.TextList("args", args);
    if (!note.empty()) f.Text("note", note);
    Line(false, "{\"step\":" + JsonString(name) + f.JsonMembers() + "}");
}

void Output::Event(const char* name, const Fields& fields, const std::string& text) {
    if (m_json) {
        Line(false, "{\"event\":" + JsonString(name) + fields.JsonMembers() + "}");
        return;
    }
    const std::string rest = text.empty() ? fields.Words() : text;
    Line(false, std::string("event ") + name + (rest.empty() ? "" : ": " + rest));
}

void Output::Result(const char* kind, const Fields& fields, const std::string& text) {
    if (m_json) {
        Line(false, "{\"result\":" + JsonString(kind) + fields.JsonMembers() + "}");
        return;
    }
    Line(false, text.empty() ? std::string(kind) + ": " + fields.Words() : text);
}

void Output::Failure(const std::string& where, const std::string& message, const Fields& extra) {
    m_lastFailure = where + ": " + message;
    if (!m_json) {
        Line(true, m_lastFailure);
        return;
    }
    Line(true, "{\"failure\":" + JsonString(where) + ",\"message\":" + JsonString(message) +
                   extra.JsonMembers() + "}");
}

void Output::Hint(const std::string& text) {
    Line(true, m_json ? "{\"hint\":" + JsonString(text) + "}" : "hint: " + text);
}

void Output::Warning(const std::string& text) {
    Line(true, m_json ? "{\"warning\":" + JsonString(text) + "}" : "kyaccount: warning: " + text);
}

void Output::Exit(int status) {
    if (!m_json) {
        Line(false, "exit status " + std::to_string(status));
        return;
    }
    Fields f;
    f.Text("reason", ExitReason(status));
    if (!m_lastFailure.empty() && status != 0) f.Text("message", m_lastFailure);
    Line(false, "{\"exit\":" + std::to_string(status) + f.JsonMembers() + "}");
}

Output& Out() {
    static Output output;
    return output;
}

}  // namespace kycli
