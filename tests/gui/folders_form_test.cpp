// The window's folder methods: re-sending archives, log lines of the check and the
// packed-stream reader.
#include "core/guard.h"
#include "app/mainunit.h"
#include "sync/commandline.h"
#include "sync/packedstream.h"
#include "testenv.h"

#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zt;

namespace {

// Each test gets temporary program folders, scripted prompts and a fixed process command line,
// which is set before the window is built and cleared again in TearDown so later tests do not
// inherit it. Timer14 and Timer2 are stopped right after construction so neither fires while the
// test runs.
struct FoldersForm : ::testing::Test {
    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    std::unique_ptr<TZTReplicationForm> form;
    void SetUp() override {
        setProcessCommandLine(QStringLiteral("/opt/zt/ztreplication"));
        form = std::make_unique<TZTReplicationForm>();
        form->Timer14->stop();
        form->Timer2->stop();
    }
    void TearDown() override { setProcessCommandLine(QString()); }
};

// Builds an archive name whose date part is the given day as yyyyMMdd followed by a fixed time, so
// the Button12 test can tell yesterday's archive from today's by name alone.
QString stamped(const QDate &d) {
    return "DOVOZO_7_1234_5678_opp12009_BUILD14060_" + d.toString("yyyyMMdd") + "093000.ztz";
}

// ASSERT_TRUE in a void helper only returns from the helper, so a failed open marks the test
// failed but the caller carries on.
void touch(const QString &path, const QByteArray &bytes = "x") {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}  // namespace

TEST_F(FoldersForm, Button12AsksThenQueuesArchivesFromTheChosenDay) {
    const QString arch = form->myarchivefolder(), work = form->myworkfolder();
    EXPECT_EQ(work, env.path() + "/bin/ztrep/");
    const QDate today = QDate::currentDate();
    // Three files go in the archive folder: yesterday's archive, today's archive and one that does
    // not match the archive pattern. With the picker set to today, only today's archive should
    // qualify.
    for (const QString &n : {stamped(today.addDays(-1)), stamped(today), QString("notes.txt")}) touch(arch + n);
    form->DateTimePicker1->setDate(today);
    form->PageControl1->setCurrentWidget(form->TabSheet3);

    // Answered No, nothing may reach the work folder and the tab must stay on TabSheet3.
    prompts.answers = {false};
    form->Button12->click();
    ASSERT_EQ(prompts.questions.size(), 1);
    EXPECT_EQ(prompts.questions[0], "Potvrdite naknadno slanje podataka arhive od izabranog datuma do danas ?");
    EXPECT_EQ(prompts.questionTitles[0], form->windowTitle());
    EXPECT_TRUE(QDir(work).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet3);

    // Answered Yes, only the archive stamped today is copied, and the window moves to TabSheet1.
    prompts.answers = {true};
    form->Button12->click();
    EXPECT_EQ(QDir(work).entryList(QDir::Files), QStringList{stamped(today)});
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet1);
    EXPECT_TRUE(prompts.errors.isEmpty());
}

TEST_F(FoldersForm, CheckAndUnpackWriteToTheLog) {
    const QString work = form->myworkfolder();
    form->Memo1->clear();
    EXPECT_TRUE(form->mycheckfolders());
    touch(work + "ztreptest.txt");
    // With a read-only ztreptest.txt already in the work folder, the check is expected to fail and
    // to log the line below, which names the folder.
    QFile::setPermissions(work + "ztreptest.txt", QFileDevice::ReadOwner);
    EXPECT_FALSE(form->mycheckfolders());
    EXPECT_TRUE(form->Memo1->toPlainText().contains(
        "Nemoguć upis/brisanje u folderu " + work + ". Proverite ovlašćenja i/ili postavke antivirusa!"));

    // One entry whose name climbs out of the folder and one plain entry: the reader should log the
    // refused name and still write the plain entry in full.
    const std::string bytes = packPacked({{"../x.txt", "a"}, {"rep___7_1.txt", "row\n"}});
    touch(work + "in.zip", QByteArray(bytes.data(), static_cast<int>(bytes.size())));
    form->myunpackstream(work + "in.zip", work);
    EXPECT_TRUE(form->Memo1->toPlainText().contains("Preskačem fajl sa nedozvoljenim imenom: ../x.txt"));
    QStringList received;
    form->mylistfiles(work + "rep___7_*.txt", received);
    EXPECT_EQ(received, QStringList{"rep___7_1.txt"});
    EXPECT_EQ(form->myfiletostring(work + "rep___7_1.txt"), "row\n");
    // A missing input file is expected to throw Failure rather than return quietly.
    EXPECT_THROW(form->myunpackstream(work + "missing.zip", work), Failure);
}
