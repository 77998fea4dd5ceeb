// Runs a fuzz target over the files of its seed corpus once each, so the ordinary test run
// (under any preset, sanitizers included) replays every input a fuzzer found interesting.
//
//   replay_<target> FILE_OR_FOLDER...
//
// Exits 0 when every input ran; a target that aborts or trips a sanitizer fails the test. An
// argument that names nothing readable fails too, so a renamed corpus folder cannot pass empty.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool ListInputs(const std::string& path, std::vector<std::string>& out) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        out.push_back(path);
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());  // a stable order makes a failure reproducible
    for (const std::string& name : names)
        if (!ListInputs(path + "/" + name, out)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!ListInputs(argv[i], inputs)) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    // The empty input is the first case every target must survive.
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (const std::string& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>()};
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               bytes.size());
    }
    std::printf("replay: %zu inputs\n", inputs.size());
    return 0;
}
