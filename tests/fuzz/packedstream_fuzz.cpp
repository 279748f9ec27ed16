// libFuzzer target for the packed-stream reader. Built by scripts/fuzz.sh straight
// from this file and sync/packedstream.cpp (plain C++ and zlib, no Qt).
//
// Each input is read three times: with every entry accepted, with every entry's
// file refused, and with every write failing. The reader must never hand over an
// unsafe name or more bytes than an entry declares, and the three readings must
// end alike: passing over an entry it cannot write must not change where the
// next entry is found.
#include "sync/packedstream.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

enum class Mode { Accept, RefuseFile, FailWrites };

struct CheckingSink : zt::PackedSink {
    explicit CheckingSink(Mode m) : mode(m) {}
    Mode mode;
    std::uint32_t declared = 0;
    std::uint64_t got = 0;
    int begun = 0;
    bool begin(const std::string &name, std::uint32_t size) override {
        if (zt::packedNameProblem(name) != nullptr) __builtin_trap();
        ++begun;
        declared = size;
        got = 0;
        return mode != Mode::RefuseFile;
    }
    bool write(const unsigned char *, std::size_t n) override {
        if (mode == Mode::RefuseFile || n == 0) __builtin_trap();
        got += n;
        if (got > declared) __builtin_trap();
        return mode != Mode::FailWrites;
    }
    void end() override {}
    void refused(const std::string &name, const char *why) override {
        if (why == nullptr || zt::packedNameProblem(name) == nullptr) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    CheckingSink accept(Mode::Accept), refuse(Mode::RefuseFile), fail(Mode::FailWrites);
    const zt::PackedResult a = zt::unpackPackedMemory(data, size, accept);
    const zt::PackedResult b = zt::unpackPackedMemory(data, size, refuse);
    const zt::PackedResult c = zt::unpackPackedMemory(data, size, fail);
    if (a.damaged != b.damaged || a.damaged != c.damaged || a.damage != b.damage || a.damage != c.damage)
        __builtin_trap();
    if (a.refused != b.refused || a.refused != c.refused) __builtin_trap();
    if (a.written != accept.begun || b.written != 0 || c.written != fail.begun || accept.begun != refuse.begun ||
        accept.begun != fail.begun)
        __builtin_trap();
    return 0;
}
