/*
 * Offers program updates on the sandbox's update host: a configuration text at a fixed path and
 * the files of one folder under /files/. RegisterUpdate sets up the routes, the control commands
 * and the reset hook, which share one UpdateState through a shared pointer. An announcement made
 * by a control command takes the place of the folder's own KyAccount.ini until it is withdrawn or
 * the sandbox is reset. The folder is read again when needed, so files added later can still be
 * announced.
 */
#include "SandboxUpdate.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <set>

#include "Sandbox.h"
#include "platform/files.h"

namespace ky::sandbox {
namespace {

constexpr const char* kIniPath = "/7.9/normal/KyAccount.ini";
constexpr const char* kFilesPrefix = "/files/";

// The folder is set before any handler exists and not changed afterwards, so it is read without
// the lock; mu guards the other members.
struct UpdateState {
    std::string folder;  // empty or ending in '/'
    std::mutex mu;
    bool announced = false;
    std::string version, file, ini;  // ini: the announcement's text (built or given)
    int iniRequests = 0, fileRequests = 0;
    std::set<std::string> routed;
};

// A name that can only mean a file directly inside the folder.
bool IsPlainName(const std::string& name) {
    // Refusing a leading dot rules out "." and ".." as well as hidden files, and refusing '/'
    // rules out paths such as "a/b". A zero byte would cut the name short once it is passed on as
    // a C string.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() < 256;
}

// The folder must be empty or end in '/', as names are appended directly. A folder that cannot be
// opened gives an empty set. Since stat follows links, a link to a regular file counts as one.
std::set<std::string> FilesOf(const std::string& folder) {
    std::set<std::string> names;
    if (folder.empty()) return names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            struct stat st{};
            if (IsPlainName(name) && stat((folder + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                names.insert(name);
        }
        closedir(d);
    }
    return names;
}

// Serves `name` of the folder under /files/ (once per name).
void RouteFile(Sandbox& sb, const std::shared_ptr<UpdateState>& state, const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(state->mu);
        // The insertion claims the name under the lock, so when two threads bring the same name
        // only one goes on to add the route.
        if (!state->routed.insert(name).second) return;
    }
    // The handler's copy of the shared pointer keeps the state alive after RegisterUpdate returns.
    // The file is read on each request, so a replaced file is served with its new content and a
    // deleted one gives 404, which still counts as a request.
    sb.Route(Host::kUpdate, kFilesPrefix + name, [state, name](const Request&) {
        {
            std::lock_guard<std::mutex> lock(state->mu);
            ++state->fileRequests;
        }
        std::string bytes;
        if (!platform::ReadWholeFile(state->folder + name, bytes)) return Reply{404, "", "text/plain"};
        return Reply{200, bytes, "application/octet-stream"};
    });
}

// Locks the state itself, so callers must have released mu. The file list is fresh from disk and
// may include files that have no route yet.
Json::Value StateJson(Sandbox& sb, UpdateState& s) {
    Json::Value j(Json::objectValue);
    std::lock_guard<std::mutex> lock(s.mu);
    j["folder"] = s.folder;
    j["configUrl"] = sb.Url(Host::kUpdate, kIniPath);
    Json::Value files(Json::arrayValue);
    for (const std::string& f : FilesOf(s.folder)) files.append(f);
    j["files"] = files;
    if (s.announced) {
        Json::Value a(Json::objectValue);
        a["version"] = s.version;
        a["file"] = s.file;
        a["ini"] = s.ini;
        j["announced"] = a;
    } else {
        j["announced"] = Json::Value();
    }
    j["iniRequests"] = s.iniRequests;
    j["fileRequests"] = s.fileRequests;
    return j;
}

}  // namespace

void RegisterUpdate(Sandbox& sb, const std::string& folder) {
    auto state = std::make_shared<UpdateState>();
    state->folder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const std::string& name : FilesOf(state->folder)) RouteFile(sb, state, name);

    sb.Route(Host::kUpdate, kIniPath, [state](const Request&) {
        std::lock_guard<std::mutex> lock(state->mu);
        ++state->iniRequests;
        // The flag decides, not the text, so an announced empty configuration is served as an
        // empty answer instead of falling back to the folder's file.
        if (state->announced) return Reply{200, state->ini, "text/plain"};
        std::string bytes;
        if (!state->folder.empty() && platform::ReadWholeFile(state->folder + "KyAccount.ini", bytes))
            return Reply{200, bytes, "text/plain"};
        return Reply{404, "", "text/plain"};
    });

    sb.Control("GET", "/control/update",
               "the update host: folder, files, the announcement, requests served",
               [&sb, state](const ControlRequest&) { return ControlOk(StateJson(sb, *state)); });
    sb.Control("POST", "/control/update/announce",
               "offer a version: {\"version\": \"1.0.0.1\", \"file\": NAME of the folder} or "
               "{\"ini\": configuration text}",
               [&sb, state](const ControlRequest& r) {
                   if (!r.body.isObject()) return ControlError(400, "a JSON object is required");
                   const Json::Value& ini = r.body["ini"];
                   const Json::Value& version = r.body["version"];
                   const Json::Value& file = r.body["file"];
                   std::string text, v, f;
                   // Exactly one form is accepted; mixing "ini" with either other member is an
                   // error. A member that is absent reads as null, so an explicit null counts as
                   // absent.
                   if (ini.isString() && version.isNull() && file.isNull()) {
                       text = ini.asString();
                   } else if (version.isString() && file.isString() && ini.isNull()) {
                       v = version.asString();
                       f = file.asString();
                       // A line break would let the version add lines of its own to the
                       // configuration built below.
                       if (v.empty() || v.find_first_of("\r\n") != std::string::npos)
                           return ControlError(400, "\"version\" must be one line of text");
                       if (!IsPlainName(f) || !FilesOf(state->folder).count(f))
                           return ControlError(404, "no file \"" + f + "\" in the update folder");
                       // The file may have come into the folder after start-up and have no route
                       // yet; for one already routed this does nothing.
                       RouteFile(sb, state, f);
                       text = "[KyAccount]\r\nversion=" + v + "\r\nurl=" +
                              sb.Url(Host::kUpdate, kFilesPrefix + f) + "\r\n";
                   } else {
                       return ControlError(400, "give \"version\" and \"file\", or \"ini\"");
                   }
                   {
                       // The members change under one lock, so a reader cannot see the new version
                       // with the old text. With a given "ini", version and file become empty. The
                       // block ends before StateJson, which takes the same lock.
                       std::lock_guard<std::mutex> lock(state->mu);
                       state->announced = true;
                       state->version = v;
                       state->file = f;
                       state->ini = text;
                   }
                   return ControlOk(StateJson(sb, *state));
               });
    // Shared by the control command and the reset hook. Routes and request counts stay as they
    // are.
    auto withdraw = [state] {
        std::lock_guard<std::mutex> lock(state->mu);
        state->announced = false;
        state->version.clear();
        state->file.clear();
        state->ini.clear();
    };
    sb.Control("POST", "/control/update/withdraw",
               "no announcement: the folder's own KyAccount.ini is served, or 404",
               [&sb, state, withdraw](const ControlRequest&) {
                   withdraw();
                   return ControlOk(StateJson(sb, *state));
               });
    sb.OnReset(withdraw);  // a reset sandbox offers no update it was told to
}

}  // namespace ky::sandbox
