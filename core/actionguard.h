// One action at a time.
//
// The log and every network wait let the window process its events, so a button
// pressed while an action runs would otherwise start a second action inside the
// first. Actions that rebuild capture or talk to the replication server hold the
// window's ActionMark for their whole run through an ActionScope:
//
//     zt::ActionScope scope(actionMark, QStringLiteral("Start"), log);
//     if (!scope) return;      // another action runs: one line was logged
//     ... the work ...
//
// An action that starts a cycle at its end (mytimer1timer, but4Click) lets its
// scope go first (close a block around the work), or the cycle finds it running.
#pragma once

#include <QString>
#include <functional>

namespace zt {

// The line logged when an action is refused because `running` is under way.
inline QString actionBusyLine(const QString &running) {
    return QStringLiteral("Sačekajte: u toku je ") + running + QStringLiteral(" !");
}

// Which action runs now; empty when none does.
class ActionMark {
public:
    bool busy() const { return !running_.isEmpty(); }
    const QString &running() const { return running_; }

private:
    friend class ActionScope;
    QString running_;
};

// Takes the mark for the life of the scope when it is free; otherwise logs
// actionBusyLine() once and holds nothing.
class ActionScope {
public:
    ActionScope(ActionMark &mark, const QString &name, const std::function<void(const QString &)> &log)
        : mark_(mark) {
        if (mark_.busy()) {
            if (log) log(actionBusyLine(mark_.running_));
            return;
        }
        mark_.running_ = name.isEmpty() ? QStringLiteral("?") : name;
        entered_ = true;
    }
    ~ActionScope() {
        if (entered_) mark_.running_.clear();
    }
    ActionScope(const ActionScope &) = delete;
    ActionScope &operator=(const ActionScope &) = delete;

    bool entered() const { return entered_; }
    explicit operator bool() const { return entered_; }

private:
    ActionMark &mark_;
    bool entered_ = false;
};

}  // namespace zt
