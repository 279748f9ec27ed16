/*
 * Keeps the current Prompter and hands it out: one installed by a test comes first, then the
 * registered default, then a fallback that writes to standard error.
 */
#include "core/prompt.h"

#include <cstdio>

namespace zt {

namespace {
// Without a window library (tools, pure tests) questions are answered No.
class StderrPrompter : public Prompter {
public:
    bool askYesNo(const QString &, const QString &text) override {
        std::fprintf(stderr, "question (answered No): %s\n", text.toUtf8().constData());
        return false;
    }
    void inform(const QString &text, const QString &) override { std::fprintf(stderr, "%s\n", text.toUtf8().constData()); }
    void error(const QString &text) override { std::fprintf(stderr, "error: %s\n", text.toUtf8().constData()); }
};

StderrPrompter fallback;
Prompter *defaultPrompter = &fallback;
Prompter *current = nullptr;
}  // namespace

// An installed prompter always wins over the default, so tests see every message even after the
// window library registers.
Prompter &prompter() { return current ? *current : *defaultPrompter; }
void setPrompter(Prompter *p) { current = p; }
// nullptr puts the standard-error fallback back, so defaultPrompter is never null.
void setDefaultPrompter(Prompter *p) { defaultPrompter = p ? p : &fallback; }

}  // namespace zt
