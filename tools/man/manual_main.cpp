// Writes the manual pages and the bash completions of kyaccount and kyaccount-sandbox from the
// tables their --help is printed from, so the three cannot tell different stories.
//
//   ky_manual OUTDIR    -> OUTDIR/man1/kyaccount.1, OUTDIR/man1/kyaccount-sandbox.1,
//                          OUTDIR/completions/kyaccount, OUTDIR/completions/kyaccount-sandbox
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kyaccount_args.h"
#include "sandbox_options.h"

namespace {

// ---- troff ----------------------------------------------------------------------------------

// Text for a troff body line: backslashes and hyphens escaped, help lines joined.
std::string Roman(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    return out;
}

// A body line that may start with a control character of troff.
std::string BodyLine(const std::string& text) {
    const std::string r = Roman(text);
    return (!r.empty() && (r[0] == '.' || r[0] == '\'')) ? "\\&" + r : r;
}

// A synopsis: options bold, upper-case placeholders italic, the rest roman.
std::string Synopsis(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        std::size_t j = i;
        if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
            while (j < text.size() && (std::islower(static_cast<unsigned char>(text[j])) || text[j] == '-')) ++j;
            out += "\\fB" + Roman(text.substr(i, j - i)) + "\\fR";
        } else if (std::isupper(static_cast<unsigned char>(c))) {
            while (j < text.size() && (std::isupper(static_cast<unsigned char>(text[j])) ||
                                       std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '_'))
                ++j;
            out += "\\fI" + text.substr(i, j - i) + "\\fR";
        } else {
            j = i + 1;
            out += Roman(text.substr(i, 1));
        }
        i = j;
    }
    return out;
}

struct Page {
    std::string text;
    void Line(const std::string& line) { text += line + "\n"; }
    void Section(const char* name) { Line(std::string(".SH ") + name); }
    void Paragraph(const std::string& prose) {
        Line(".PP");
        Line(BodyLine(prose));
    }
    // A tagged entry: the tag already formatted.
    void Entry(const std::string& tag, const std::string& help) {
        Line(".TP");
        Line(tag);
        Line(BodyLine(help));
    }
    void Example(const std::vector<std::string>& lines) {
        Line(".PP");
        Line(".EX");
        for (const std::string& l : lines) Line(BodyLine(l));
        Line(".EE");
    }
};

std::string Bold(const std::string& text) { return "\\fB" + Roman(text) + "\\fR"; }

// ---- kyaccount(1) ---------------------------------------------------------------------------

std::string ClientPage() {
    using namespace kycli;
    Page p;
    p.Line(".TH KYACCOUNT 1 \"\" \"kyaccount " KY_MANUAL_VERSION "\" \"User Commands\"");
    p.Section("NAME");
    p.Line("kyaccount \\- log in to the account service and drive a session from the command line");
    p.Section("SYNOPSIS");
    p.Line(Bold("kyaccount") + " [" + Synopsis("OPTION") + "...] " +
           Synopsis("STEP [ARG...] [STEP [ARG...]...]"));
    p.Line(".br");
    p.Line(Bold("kyaccount") + " " + Bold("--help") + " | " + Bold("--version"));
    p.Section("DESCRIPTION");
    p.Line(Bold("kyaccount") + " loads the KyAccount component library, creates its account object "
           "through the public interface and runs the steps of its command line in order, in one "
           "session, each waiting for the events it causes. The whole command line is checked "
           "before the library is loaded: an unknown step, a missing argument, a bad number or "
           "JSON that does not parse is named and the run ends with status 1, with nothing sent. "
           "When a step fails, the run stops there; a logout the line asks for later is still "
           "done, so a failure leaves no live session behind.");
    p.Paragraph("Secrets come from the environment or from a prompt that does not echo. They are "
                "taken out of the environment as the client starts, the client's own copies are "
                "overwritten when it is done with them, and none is ever printed.");
    p.Section("STEPS");
    for (const Step& s : Steps())
        p.Entry(Bold(s.name) + (*s.synopsis ? " " + Synopsis(s.synopsis) : ""), s.help);
    p.Section("OPTIONS");
    p.Line("Options go before the first step.");
    for (const Option& o : OptionTable())
        p.Entry(Bold(o.name) + (o.metavar ? " " + Synopsis(o.metavar) : ""), o.help);
    p.Section("OUTPUT");
    // The output text of --help: prose, with indented example lines kept as they are.
    std::string prose;
    std::vector<std::string> example;
    const std::string output = kOutputText;
    for (std::size_t at = 0; at <= output.size();) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        if (line.rfind("  ", 0) == 0) {
            if (!prose.empty()) p.Paragraph(prose);
            prose.clear();
            example.push_back(line.substr(2));
            continue;
        }
        if (!example.empty()) p.Example(example);
        example.clear();
        prose += (prose.empty() ? "" : " ") + line;
    }
    if (!prose.empty()) p.Paragraph(prose);
    p.Paragraph("With " + std::string("\\fB\\-\\-json\\fR") +
                " every line is one JSON object: a step as it starts ({\"step\": ...}), each event "
                "({\"event\": ...}), each result ({\"result\": \"identity\", \"profile\", \"vip\", "
                "\"posted\", \"jumpkey\", \"picture\", \"webverify\", ...}), failures, hints and "
                "warnings on standard error ({\"failure\": ...}), and last the exit status with "
                "its reason ({\"exit\": N, \"reason\": ...}).");
    p.Section("ENVIRONMENT");
    for (const EnvironmentVariable& v : EnvironmentVariables()) p.Entry(Bold(v.name), v.help);
    p.Section("FILES");
    p.Line("The configuration folder (\\fB\\-\\-config\\fR) holds the component's files and these "
           "of the client, each readable by the user only and replaced whole when written:");
    p.Entry(Bold("CONFIG/jumpkey"), "the jump key of the jumpkey step, and the jump address");
    p.Entry(Bold("CONFIG/webverify"),
            "the web-verification address of the last login answered with an error from 17 to "
            "25, to open in a browser");
    p.Section("EXIT STATUS");
    for (const ExitStatus& e : ExitStatuses()) p.Entry(Bold(std::to_string(e.code)), e.meaning);
    p.Section("EXAMPLES");
    p.Example({"export KYACCOUNT_ENDPOINTS=/tmp/sbx/endpoints.json",
               "export KYACCOUNT_SIGN_KEY=demo-sign-key KYACCOUNT_PASSWORD=demo-password",
               "kyaccount login demo userinfo 2 9 logout",
               "kyaccount key-login demo post greeting '{\"hello\":1}' --urgent logout",
               "kyaccount --json login demo userinfo 2 logout | grep '\"result\":\"vip\"'"});
    p.Section("SEE ALSO");
    p.Line(".BR kyaccount\\-sandbox (1)");
    return p.text;
}

// ---- kyaccount-sandbox(1) -------------------------------------------------------------------

std::string SandboxPage() {
    using namespace ky::sandbox;
    Page p;
    p.Line(".TH KYACCOUNT\\-SANDBOX 1 \"\" \"kyaccount-sandbox " KY_MANUAL_VERSION "\" \"User Commands\"");
    p.Section("NAME");
    p.Line("kyaccount\\-sandbox \\- a local stand\\-in for every service the KyAccount component talks to");
    p.Section("SYNOPSIS");
    std::string synopsis = Bold("kyaccount-sandbox");
    for (const SandboxOption& o : SandboxOptionTable())
        if (o.set) synopsis += " [" + Bold(o.name) + " " + Synopsis(o.metavar) + "]";
    p.Line(synopsis);
    p.Line(".br");
    p.Line(Bold("kyaccount-sandbox") + " " + Bold("--help") + " | " + Bold("--version"));
    p.Section("DESCRIPTION");
    p.Line(Bold("kyaccount-sandbox") + " serves the account, portal, statistics, message channel, "
           "verification picture, update, avatar and daytime services on loopback ports, with a "
           "certificate authority of its own, a control API and a web console on the base port. "
           "It writes the endpoints file and the CA bundle a client needs into its folder, so "
           "that KYACCOUNT_ENDPOINTS=DIR/endpoints.json points the component at it, and prints "
           "what it serves. It runs until SIGINT or SIGTERM.");
    p.Paragraph("kyaccount\\-sandbox \\-\\-help lists the calls of the control API; GET /control "
                "on the base port answers the same list with the address of every host.");
    p.Section("OPTIONS");
    for (const SandboxOption& o : SandboxOptionTable())
        p.Entry(Bold(o.name) + (o.metavar ? " " + Synopsis(o.metavar) : ""), o.help);
    p.Section("FILES");
    p.Entry(Bold("DIR/endpoints.json"), "the endpoints file for KYACCOUNT_ENDPOINTS");
    p.Entry(Bold("DIR/cacert.pem"), "the CA bundle the sandbox's servers chain to");
    p.Entry(Bold("DIR/sandbox.json"), "the ports of every host");
    p.Entry(Bold("DIR/jump-url"), "the address of the jump page, where kyaccount jumpkey finds it");
    p.Entry(Bold("DIR/config/"), "the configuration folder kyaccount uses against this sandbox");
    p.Section("EXIT STATUS");
    p.Entry(Bold("0"), "stopped by SIGINT or SIGTERM (or --help, --version)");
    p.Entry(Bold("1"), "a bad option (the message says why) or a start that failed");
    p.Section("EXAMPLES");
    p.Example({"kyaccount-sandbox --dir /tmp/sbx &",
               "export KYACCOUNT_ENDPOINTS=/tmp/sbx/endpoints.json",
               "KYACCOUNT_SIGN_KEY=demo KYACCOUNT_PASSWORD=demo-password kyaccount login demo logout",
               "curl -s http://127.0.0.1:28700/control/sessions"});
    p.Section("SEE ALSO");
    p.Line(".BR kyaccount (1)");
    return p.text;
}

// ---- bash completion ------------------------------------------------------------------------

struct CompletionOption {
    std::string name;
    std::string metavar;  // empty for a flag
};

// The completion of an option's value, from its placeholder's name.
std::string ValueKind(const std::string& metavar) {
    if (metavar == "DIR") return "d";
    if (metavar == "PATH" || metavar == "FILE") return "f";
    return "";
}

std::string Join(const std::vector<std::string>& words, const char* sep) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : sep) + w;
    return out;
}

// One completion function: options (and their values) before the first step, then steps
// and their flags. A tool without steps passes none.
std::string Completion(const std::string& tool, const std::vector<CompletionOption>& options,
                       const std::vector<std::string>& steps, const std::vector<std::string>& flags) {
    std::string fn = "_" + tool;
    for (char& c : fn)
        if (c == '-') c = '_';
    std::vector<std::string> names, dirs, files, values;
    for (const CompletionOption& o : options) {
        names.push_back(o.name);
        if (o.metavar.empty()) continue;
        values.push_back(o.name);
        const std::string kind = ValueKind(o.metavar);
        if (kind == "d") dirs.push_back(o.name);
        if (kind == "f") files.push_back(o.name);
    }
    std::string out = "# bash completion for " + tool + " (made from the tables of its --help)\n";
    out += fn + "() {\n";
    out += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    out += "    COMPREPLY=()\n";
    out += "    case $prev in\n";
    if (!dirs.empty())
        out += "        " + Join(dirs, "|") +
               ") compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
    if (!files.empty())
        out += "        " + Join(files, "|") +
               ") compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    if (!values.empty()) out += "        " + Join(values, "|") + ") return ;;\n";
    out += "    esac\n";
    if (steps.empty()) {
        out += "    [[ $cur == -* ]] && COMPREPLY=($(compgen -W \"" + Join(names, " ") +
               "\" -- \"$cur\"))\n";
    } else {
        out += "    local i in_steps=\n";
        out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
        out += "        case ${COMP_WORDS[i]} in\n";
        if (!values.empty()) out += "            " + Join(values, "|") + ") ((i++)) ;;\n";
        out += "            -*) ;;\n";
        out += "            *) in_steps=1; break ;;\n";
        out += "        esac\n";
        out += "    done\n";
        out += "    local words=\"" + Join(steps, " ") + "\"\n";
        out += "    if [[ $cur == -* ]]; then\n";
        out += "        if [[ -z $in_steps ]]; then words=\"" + Join(names, " ") + "\"; else words=\"" +
               Join(flags, " ") + "\"; fi\n";
        out += "    fi\n";
        out += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
    }
    out += "}\n";
    out += "complete -F " + fn + " " + tool + "\n";
    return out;
}

std::string ClientCompletion() {
    std::vector<CompletionOption> options;
    for (const kycli::Option& o : kycli::OptionTable()) options.push_back({o.name, o.metavar ? o.metavar : ""});
    std::vector<std::string> steps, flags;
    for (const kycli::Step& s : kycli::Steps()) {
        steps.push_back(s.name);
        if (s.flag) flags.push_back(s.flag);
    }
    return Completion("kyaccount", options, steps, flags);
}

std::string SandboxCompletion() {
    std::vector<CompletionOption> options;
    for (const ky::sandbox::SandboxOption& o : ky::sandbox::SandboxOptionTable())
        options.push_back({o.name, o.metavar ? o.metavar : ""});
    return Completion("kyaccount-sandbox", options, {}, {});
}

bool Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) std::fprintf(stderr, "ky_manual: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ky_manual OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const std::string& d : {dir, dir + "/man1", dir + "/completions"}) mkdir(d.c_str(), 0755);
    const bool ok = Write(dir + "/man1/kyaccount.1", ClientPage()) &&
                    Write(dir + "/man1/kyaccount-sandbox.1", SandboxPage()) &&
                    Write(dir + "/completions/kyaccount", ClientCompletion()) &&
                    Write(dir + "/completions/kyaccount-sandbox", SandboxCompletion());
    return ok ? 0 : 1;
}
