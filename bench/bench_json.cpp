// The JSON writer and reader on documents the size of the component's requests and answers,
// against jsoncpp's own styled writer and classic reader (the bare library calls) in the same run.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include <string>

#include "bench_ratio.h"
#include "data/KyJson.h"

namespace {

// A login request's shape: a dozen text and number members, one nested object.
Json::Value RequestDocument() {
    // Builds the one document that the write benchmarks serialise and, once written out, the parse
    // benchmarks read, so a member added here changes the work on both sides of a comparison
    // equally.
    Json::Value root(Json::objectValue);
    root["protocolVersion"] = 300;
    root["sequenceNo"] = 1000001;
    root["platformVersion"] = 10;
    root["isCompressed"] = 0;
    root["cmdID"] = 1;
    root["businessType"] = 68;
    root["clientVersion"] = "12.3.4.5678";
    root["peerID"] = "0123456789ABCDEF0123456789ABCDEF";
    root["appName"] = "PC-Desktop";
    root["sdkVersion"] = 305;
    root["userName"] = "demo.user@example.com";
    root["passWord"] = "0123456789abcdef0123456789abcdef";
    root["verifyKey"] = "";
    root["verifyCode"] = "";
    // The chained assignment stores an empty object under the key and binds ext to that stored
    // member, so the two writes below land inside root and not in a copy.
    Json::Value& ext = root["extensionList"] = Json::Value(Json::objectValue);
    // The quotes and the newline have to be escaped on writing and unescaped on reading, so the
    // escape paths are timed too.
    ext["devicename"] = "bench host \"one\"\n";
    ext["osversion"] = "Linux 6.1";
    return root;
}

void BM_WriteStyledJson(benchmark::State& state) {
    // Built before the loop, so that only serialisation is timed.
    const Json::Value doc = RequestDocument();
    for (auto _ : state) benchmark::DoNotOptimize(ky::WriteStyledJson(doc));
}
BENCHMARK(BM_WriteStyledJson);

void BM_JsoncppStyledWriter(benchmark::State& state) {
    const Json::Value doc = RequestDocument();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // One writer serves the whole run, so its construction stays outside the timed loop.
    Json::StyledWriter writer;
#pragma GCC diagnostic pop
    for (auto _ : state) benchmark::DoNotOptimize(writer.write(doc));
}
BENCHMARK(BM_JsoncppStyledWriter);

void BM_ParseJsonAnswer(benchmark::State& state) {
    const std::string text = ky::WriteStyledJson(RequestDocument());
    for (auto _ : state) {
        // A fresh root for each pass puts building and destroying the value tree inside the
        // timing, as the baseline reader's loop does.
        Json::Value root;
        benchmark::DoNotOptimize(ky::ParseJsonAnswer(text, root));
    }
}
BENCHMARK(BM_ParseJsonAnswer);

void BM_JsoncppReader(benchmark::State& state) {
    // The text comes from the same writer as in the other parse benchmark, so both readers get
    // identical bytes.
    const std::string text = ky::WriteStyledJson(RequestDocument());
    for (auto _ : state) {
        Json::Value root;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
#pragma GCC diagnostic pop
        // The last argument turns off comment collection, which would add work that plain data
        // does not need.
        benchmark::DoNotOptimize(reader.parse(text.data(), text.data() + text.size(), root, false));
    }
}
BENCHMARK(BM_JsoncppReader);

}  // namespace

int main(int argc, char** argv) {
    // Each row pairs a benchmark with its baseline by registered name, so renaming a function
    // above means changing its string here.
    return ky::bench::RunAndCheck(argc, argv,
                                  {
                                      {"BM_WriteStyledJson", "BM_JsoncppStyledWriter", false, 1.0},
                                      {"BM_ParseJsonAnswer", "BM_JsoncppReader", false, 1.1},
                                  });
}
