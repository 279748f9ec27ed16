// Every question and message box of the program goes through here, so tests can
// answer questions and read messages without a person.
#pragma once

#include <QString>

namespace zt {

class Prompter {
public:
    virtual ~Prompter() = default;
    // Yes/No question titled `title`; true for Yes.
    virtual bool askYesNo(const QString &title, const QString &text) = 0;
    // A plain message box with an OK button; titled with the application's name
    // unless `title` is given.
    virtual void inform(const QString &text, const QString &title = QString()) = 0;
    // The standard error box of an unhandled error.
    virtual void error(const QString &text) = 0;
};

Prompter &prompter();
// Installs `p` (not owned); nullptr restores the default message boxes.
void setPrompter(Prompter *p);
// The message-box implementation, registered by the window library.
void setDefaultPrompter(Prompter *p);

}  // namespace zt
