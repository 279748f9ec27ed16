// Message boxes of the window library, registered as the default prompter. Their
// buttons speak the window's language: "Da"/"Ne", and "U redu" where there is one.
#include "core/prompt.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace zt {
namespace {

// An empty title falls back to the application name, so no box shows a blank caption.
QString titleOr(const QString &title) {
    return title.isEmpty() ? QCoreApplication::applicationName() : title;
}

void showOk(QMessageBox::Icon icon, const QString &title, const QString &text) {
    QMessageBox box(icon, titleOr(title), text);
    box.setObjectName(QStringLiteral("ztMessageBox"));
    // One custom button serves as both default and escape button, so Enter, Esc and closing the
    // box all end it the same way.
    QPushButton *ok = box.addButton(QStringLiteral("U redu"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

class MessageBoxPrompter : public Prompter {
public:
    bool askYesNo(const QString &title, const QString &text) override {
        QMessageBox box(QMessageBox::Question, titleOr(title), text);
        box.setObjectName(QStringLiteral("ztMessageBox"));
        QPushButton *yes = box.addButton(QStringLiteral("Da"), QMessageBox::YesRole);
        QPushButton *no = box.addButton(QStringLiteral("Ne"), QMessageBox::NoRole);
        // No is both the default and the escape button, so Enter, Esc or closing the box answer
        // no; only a click on Da returns true.
        box.setDefaultButton(no);
        box.setEscapeButton(no);
        box.exec();
        return box.clickedButton() == yes;
    }
    void inform(const QString &text, const QString &title) override {
        showOk(QMessageBox::Information, title, text);
    }
    void error(const QString &text) override { showOk(QMessageBox::Critical, QString(), text); }
};
// A single file-level instance; setDefaultPrompter receives its address, which stays valid for the
// whole run.
MessageBoxPrompter boxes;
}  // namespace

void installMessageBoxPrompter() { setDefaultPrompter(&boxes); }

}  // namespace zt
