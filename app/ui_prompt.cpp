// Message boxes of the window library, registered as the default prompter.
#include "app/prompt.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

namespace zt {
namespace {
class MessageBoxPrompter : public Prompter {
public:
    bool askYesNo(const QString &title, const QString &text) override {
        return QMessageBox::question(nullptr, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    }
    void inform(const QString &text, const QString &title) override {
        QMessageBox::information(nullptr, title.isEmpty() ? QCoreApplication::applicationName() : title, text);
    }
    void error(const QString &text) override {
        QMessageBox::critical(nullptr, QCoreApplication::applicationName(), text);
    }
};
MessageBoxPrompter boxes;
}  // namespace

void installMessageBoxPrompter() { setDefaultPrompter(&boxes); }

}  // namespace zt
