// Status at a glance: the tray icon and its tooltip (or the window title when there
// is no tray), the lasting record of each database's cycles, desktop notices.
#include "app/mainunit.h"

#include "core/appenv.h"
#include "sync/sitestatus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantMap>

QIcon applicationIcon();

namespace {

// The program's icon with a dot in the corner: green in step, blue working, red
// failing, grey stopped.
QIcon glanceIcon(zt::sync::GlanceState state) {
    using S = zt::sync::GlanceState;
    // Drawn on a 32x32 copy of the program icon: the 14 px dot at (17,17) ends at 31, leaving 1 px
    // to the edge, and has a 2 px white outline.
    QPixmap pm = applicationIcon().pixmap(32, 32);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = state == S::InStep    ? QColor(0x2e, 0xa0, 0x43)
                          : state == S::Working ? QColor(0x1f, 0x8f, 0xff)
                          : state == S::Failing ? QColor(0xd0, 0x21, 0x1c)
                                                : QColor(0x8a, 0x8a, 0x8a);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(colour);
    p.drawEllipse(QRectF(17, 17, 14, 14));
    return QIcon(pm);
}

// A freedesktop notification through the session bus; nothing when there is none.
void desktopNotification(const QString &summary, const QString &body, bool urgent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // With no session bus (headless, or under a service), no notice is shown and nothing is
    // reported.
    if (!bus.isConnected()) return;
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                    QStringLiteral("/org/freedesktop/Notifications"),
                                                    QStringLiteral("org.freedesktop.Notifications"),
                                                    QStringLiteral("Notify"));
    QVariantMap hints;
    // The freedesktop urgency byte: 2 (critical) for failures, 1 (normal) otherwise.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(urgent ? 2 : 1)));
    // The Notify arguments in order: app name, replaces-id 0 (always a new notice), icon, summary,
    // body, no actions, hints, and timeout -1 (the server default).
    m << QStringLiteral("ztreplication") << uint(0) << QStringLiteral("ztreplication") << summary << body
      << QStringList() << hints << int(-1);
    // NoBlock sends the call without waiting for the notification server's reply.
    bus.call(m, QDBus::NoBlock);
}

}  // namespace

void TZTReplicationForm::myrecordcycle(const QList<QPair<QString, zt::ActionResult>> &outcomes) {
    const QDateTime now = QDateTime::currentDateTime();
    for (const auto &o : outcomes) {
        // Each outcome is loaded, recorded and saved before the next, so two outcomes for the same
        // database both count. recordOutcome uses ini_notifyfailures to decide whether a notice is
        // due.
        zt::sync::DatabaseHealth h = zt::sync::loadHealth(mylastcyclefile(), o.first);
        const zt::sync::Notice notice =
            zt::sync::recordOutcome(h, now, o.second.ok, o.second.failure, ini_notifyfailures);
        zt::sync::saveHealth(mylastcyclefile(), h);
        if (notice != zt::sync::Notice::None)
            mynotify(zt::sync::noticeText(notice, h), notice == zt::sync::Notice::Failing);
    }
    // What waits, as `status` counts it, for the tooltip.
    const qlonglong databaseId = Edit7->text().trimmed().toLongLong();
    // Counts are refreshed only after a real cycle, with a known id and an open connection.
    // Otherwise, or when the read fails, the previous myglancecounts stay.
    if (!outcomes.isEmpty() && databaseId > 0 && MyConnection1.isOpen()) {
        if (const auto rows = zt::sync::readSiteStatus(MyConnection1, databaseId, myworkfolder(), mylastcyclefile())) {
            // Cleared only on a successful read, so a database missing from the new rows loses its
            // old counts.
            myglancecounts.clear();
            for (const zt::sync::DatabaseStatus &r : *rows)
                myglancecounts.insert(r.database, {r.waiting, r.received, r.quarantined});
        }
    }
    myrefreshglance();
}

void TZTReplicationForm::myrefreshglance() {
    QList<zt::sync::DatabaseHealth> databases;
    for (int i = 0; i < ListBox1->count(); ++i)
        databases << zt::sync::loadHealth(mylastcyclefile(), ListBox1->item(i)->text());
    // Health is reread from the file for every listed database, so the icon also reflects records
    // written elsewhere in the program.
    myglancestate = zt::sync::glanceState(databases, mycyclerunning);
    if (trayIcon) {
        QStringList lines{mycaption, zt::sync::stateWords(myglancestate)};
        for (const zt::sync::DatabaseHealth &h : databases)
            lines << zt::sync::healthLine(h, myglancecounts.value(h.database)).left(200);
        trayIcon->setIcon(glanceIcon(myglancestate));
        trayIcon->setToolTip(lines.join(QLatin1Char('\n')));
    } else if (myglanceintitle) {
        setWindowTitle(mycaption + QStringLiteral(" - ") + zt::sync::titleSuffix(myglancestate, databases));
    }
}

void TZTReplicationForm::mynotify(const QString &text, bool failing) {
    // Logged and kept in mynotices before any check, so headless and command-line runs still
    // record every notice.
    mylog(text);
    mynotices << text;
    // Headless, the line above is all: it reaches the journal through standard error.
    if (zt::appEnv().headless || mycommandline ||
        QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    // A tray balloon when the tray supports messages; otherwise a D-Bus notification, which
    // silently does nothing without a session bus.
    if (trayIcon && QSystemTrayIcon::supportsMessages())
        trayIcon->showMessage(mycaption, text,
                              failing ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
    else
        desktopNotification(mycaption, text, failing);
}
