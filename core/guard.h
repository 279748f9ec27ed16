// No exception may cross Qt's event dispatch: every handler runs inside guarded().
// An error ends the handler and its text goes to the standard error box; the silent
// abort unwinds the whole current action without any message.
#pragma once

#include "core/prompt.h"

#include <exception>
#include <utility>
#include <QString>

namespace zt {

class SilentAbort : public std::exception {
public:
    const char *what() const noexcept override { return "Operation aborted"; }
};

// A failure the program raises with a message of its own.
class Failure : public std::exception {
public:
    explicit Failure(const QString &message) : message_(message), utf8_(message.toUtf8()) {}
    const char *what() const noexcept override { return utf8_.constData(); }
    const QString &message() const { return message_; }
private:
    QString message_;
    QByteArray utf8_;
};

template <class F>
void guarded(F &&handler) {
    try {
        std::forward<F>(handler)();
    } catch (const SilentAbort &) {
    } catch (const std::exception &e) {
        prompter().error(QString::fromUtf8(e.what()));
    } catch (...) {
        prompter().error(QStringLiteral("Unknown error"));
    }
}

}  // namespace zt
