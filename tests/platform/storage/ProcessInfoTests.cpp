// Process facts: os-release and machine-info parsing, version numbers, the computer name and this process.
#include <doctest/doctest.h>

#include <unistd.h>

#include "platform/storage/ProcessInfo.hpp"

using namespace brisko::platform;

TEST_CASE("os-release style files are read with their quoting") {
    // Only KEY=value lines count. The comment, the indented line with no '=' and the line with an
    // empty key are dropped, which leaves four fields. Double and single quotes are stripped, and
    // \" inside double quotes becomes a plain quote.
    auto fields = ProcessInfo::parseKeyValueFile("# comment\n"
                                                 "NAME=\"Debian GNU/Linux\"\n"
                                                 "VERSION_ID='12'\n"
                                                 "ID=debian\n"
                                                 "PRETTY_HOSTNAME=\"Kai's \\\"Laptop\\\"\"\n"
                                                 "  BROKEN LINE\n"
                                                 "=novalue\n");
    CHECK(fields["NAME"] == "Debian GNU/Linux");
    CHECK(fields["VERSION_ID"] == "12");
    CHECK(fields["ID"] == "debian");
    CHECK(fields["PRETTY_HOSTNAME"] == "Kai's \"Laptop\"");
    CHECK(fields.size() == 4);
}

TEST_CASE("version texts give up to three numbers") {
    struct Case {
        const char* text;
        OperatingSystemVersion version;
    };
    // Up to three dot-separated numbers are read, and any missing part is 0. In "6.1.0-18-amd64"
    // the third part yields its leading 0, and text with no leading digits gives 0.0.0.
    const Case cases[] = {
        {"12", {12, 0, 0}},     {"22.04", {22, 4, 0}}, {"6.1.0-18-amd64", {6, 1, 0}},
        {"14.5.1", {14, 5, 1}}, {"", {0, 0, 0}},       {"rolling", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        CAPTURE(c.text);
        CHECK(ProcessInfo::parseVersion(c.text) == c.version);
    }
}

TEST_CASE("the computer name is the pretty host name, else the host name") {
    // The pretty name from machine-info text wins. An empty pretty name or empty text falls back
    // to the host name, and with both empty there is no name at all.
    CHECK(ProcessInfo::computerNameFrom("PRETTY_HOSTNAME=\"Kai’s Laptop\"\n", "kai-x1") == "Kai’s Laptop");
    CHECK(ProcessInfo::computerNameFrom("PRETTY_HOSTNAME=\n", "kai-x1") == "kai-x1");
    CHECK(ProcessInfo::computerNameFrom("", "kai-x1") == "kai-x1");
    CHECK_FALSE(ProcessInfo::computerNameFrom("", ""));
}

TEST_CASE("this process's facts") {
    ProcessInfo& info = ProcessInfo::processInfo();
    CHECK(info.processIdentifier() == ::getpid());
    // This depends on the test binary being named platform_tests.
    CHECK(info.processName() == "platform_tests");
    auto args = info.arguments();
    REQUIRE_FALSE(args.empty());
    CHECK(args[0].find("platform_tests") != std::string::npos);
    CHECK_FALSE(info.architecture().empty());
    CHECK_FALSE(info.machineModel().empty());
    CHECK_FALSE(info.operatingSystemName().empty());
    CHECK(info.environmentValue("PATH") == info.environment()["PATH"]);

    // The process info is one shared object, so the real arguments are put back at the end and
    // later tests see them unchanged.
    info.setArguments({"brisko-desktop", "-ZIRDebugEnabled"});
    CHECK(info.arguments() == std::vector<std::string>{"brisko-desktop", "-ZIRDebugEnabled"});
    info.setArguments(args);
}
