#include "SandboxConsole.h"

namespace ky::sandbox {

namespace {

const char kPage[] = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>kyaccount-sandbox</title></head>
<body><h1>kyaccount-sandbox</h1><p>The control API is at <a href="/control">/control</a>.</p></body></html>
)";

}  // namespace

bool ConsoleAsset(const std::string& path, std::string& body, std::string& contentType) {
    if (path == "/console" || path == "/console/") {
        body = kPage;
        contentType = "text/html; charset=utf-8";
        return true;
    }
    return false;
}

}  // namespace ky::sandbox
