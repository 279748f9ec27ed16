/*
 * Helpers of the hub's data tests. They set up a site through the hub's CLI and request lines,
 * build the change-file and upload names a site would make, and pack and unpack zip archives with
 * libzip. They also drive the "sinhronizuj" dialogue over a HubConnection and move files over FTP
 * with libcurl. Every FTP call builds its own easy handle through ftpHandle from ZT_TEST_FTP_PORT
 * and the test client's TLS settings, and frees it before returning. The identification block and
 * the escaping of CREATE TABLE text are shared between setupSite and synchronize.
 */
#include "hub_data_common.h"

#include <QDeadlineTimer>
#include <QFile>
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

namespace zt::test {

// Fills the fields in the order db, rep, zt, live; for db 7, rep "rep1", zt "zt1" and live
// "opp12009" this gives "7_rep1_zt1_opp12009".
QString TestSite::values() const {
    return QStringLiteral("%1_%2_%3_%4").arg(db).arg(QString::fromLatin1(rep), QString::fromLatin1(zt), QString::fromLatin1(live));
}

// withColumn adds the `boja` column between `naziv` and the primary key.
QString artikliSql(bool withColumn) {
    return QStringLiteral("CREATE TABLE `artikli` (\n  `id` int(11) NOT NULL,\n  `naziv` varchar(50) DEFAULT NULL,\n") +
           (withColumn ? QStringLiteral("  `boja` varchar(20) DEFAULT NULL,\n") : QString()) +
           QStringLiteral("  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8");
}

// The row is id, naziv, any extra columns, old id, \N, action and origin, tab-separated;
// artikliRow(5, "x", "U", 7) gives "5\tx\t5\t\\N\tU\t7\n", because a negative oldId repeats the
// id.
QByteArray artikliRow(int id, const QString &naziv, const char *action, quint32 origin, int oldId,
                      const QByteArray &extra) {
    QByteArray row = QByteArray::number(id) + '\t' + naziv.toUtf8() + '\t';
    if (!extra.isEmpty()) row += extra + '\t';
    row += (oldId < 0 ? QByteArray::number(id) : QByteArray::number(oldId)) + "\t\\N\t" + action + '\t' +
           QByteArray::number(origin) + '\n';
    return row;
}

namespace {
// Backslashes are doubled before newlines get their backslash; in the other order the backslash
// put before each newline would be doubled too. "a\nb" becomes a, backslash, newline, b.
QString escaped(const QString &sql) {
    QString e = sql;
    return e.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\n'), QStringLiteral("\\\n"));
}

// The six lines in the order they follow "sinhronizuj" and "getmyfilenames": zt with a trailing
// '|', the database number, live, rep, pw and repPw.
QList<QByteArray> identification(const TestSite &s) {
    return {s.zt + '|', QByteArray::number(s.db), s.live, s.rep, s.pw, s.repPw};
}

// libcurl write callback; any count other than size*n makes libcurl end the transfer with an
// error.
size_t toFile(char *p, size_t size, size_t n, void *f) {
    return size_t(static_cast<QFile *>(f)->write(p, qint64(size * n)));
}
// Read callback; 0 at end of file ends the upload, and a read error aborts it.
size_t fromFile(char *p, size_t size, size_t n, void *f) {
    const qint64 got = static_cast<QFile *>(f)->read(p, qint64(size * n));
    return got < 0 ? CURL_READFUNC_ABORT : size_t(got);
}

// Takes every byte, so a listing transfer never stops on the buffer's side.
size_t toBuffer(char *p, size_t size, size_t n, void *b) {
    static_cast<QByteArray *>(b)->append(p, qsizetype(size * n));
    return size * n;
}

// The empty proxy string turns off any proxy, including one from the environment; with TLS
// enabled, CURLUSESSL_ALL requires it on both control and data connections. The caller owns the
// handle.
CURL *ftpHandle(const QByteArray &url, const FtpAccount &account) {
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_USERNAME, account.user.constData());
    curl_easy_setopt(c, CURLOPT_PASSWORD, account.password.constData());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
    const link::TlsSettings tls = testClientTls();
    if (tls.enabled) {
        curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        link::applyTls(c, tls);
    }
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);   // "../" goes to the server as it is
    return c;
}

// The name is appended as is; an empty name gives the root URL that listing and DELE use.
QByteArray ftpUrl(const QString &name) {
    return QStringLiteral("ftp://127.0.0.1:%1/%2").arg(qEnvironmentVariable("ZT_TEST_FTP_PORT"), name).toUtf8();
}

// `file` must already be open for reading (upload) or writing (download); returns an empty string
// on success, else libcurl's error text.
QString ftp(const QString &name, QFile &file, bool upload, const FtpAccount &account) {
    CURL *c = ftpHandle(ftpUrl(name), account);
    if (upload) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, fromFile);
        curl_easy_setopt(c, CURLOPT_READDATA, &file);
    } else {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, toFile);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &file);
    }
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    return rc == CURLE_OK ? QString() : QString::fromUtf8(curl_easy_strerror(rc));
}
}  // namespace

// The order is fixed: accounts and the allowed database through the CLI, then both account checks
// (the token form keeps the token it got), then the rules, then the structures. A failed ASSERT
// only leaves this function, so callers see it as a fatal gtest failure.
void setupSite(HubProcess &hub, const TestSite &site, const QStringList &receives,
               const QMap<QString, QString> &structures, bool tokenForm) {
    ASSERT_EQ(hub.cli({"add-replication-account", site.rep, site.repPw}), 0);
    ASSERT_EQ(hub.cli({"add-dovozo-account", site.zt, site.pw}), 0);
    ASSERT_EQ(hub.cli({"allow-database", site.zt, QString::number(site.db)}), 0);
    QByteArray token;
    if (tokenForm) {
        token = siteToken(hub.port(), site);
        ASSERT_FALSE(token.isEmpty()) << hub.logText().toStdString();
    } else {
        ASSERT_EQ(hubRequest(hub.port(), {"checkreppuser", site.rep, site.repPw}).lines, QStringList{"OK"});
        ASSERT_EQ(hubRequest(hub.port(), {"newcheckztliveuser", site.zt, site.pw, QByteArray::number(site.db)}).lines,
                  QStringList{"OK"});
    }
    const auto form = [&](const QList<QByteArray> &request) {
        return tokenForm ? zt::test::tokenForm(token, request) : request;
    };
    // Two arg calls because db is a number; for the converge tests' first site the key is
    // "zt1\trep1\t7\topp12009\t".
    const QString key = QStringLiteral("%1\t%2\t%3\t%4\t")
                            .arg(QString::fromLatin1(site.zt), QString::fromLatin1(site.rep))
                            .arg(site.db)
                            .arg(QString::fromLatin1(site.live));
    QString rules, structs;
    for (auto it = structures.cbegin(); it != structures.cend(); ++it) {
        // Per table, a row with 1 whose flag is always 1 and a row with 2 whose flag is 1 only for
        // tables in `receives`.
        rules += key + it.key() + QStringLiteral("\t1\t1\t\\N\n");
        rules += key + it.key() + QStringLiteral("\t2\t%1\t\\N\n").arg(receives.contains(it.key()) ? 1 : 0);
        structs += it.key() + QLatin1Char('\t') + escaped(it.value()) + QLatin1Char('\n');
    }
    const QList<QByteArray> head{QByteArray::number(site.db), site.live, site.rep};
    const QByteArray r = utf16le(rules), s = utf16le(structs);
    ASSERT_EQ(hubRequest(hub.port(), form(withLength(QList<QByteArray>{"updatetbltables", site.zt} + head, r, "nebitno")), r).lines,
              QStringList{"OK"});
    const HubReply made =
        hubRequest(hub.port(), form(withLength(QList<QByteArray>{"kreiraj_bazu_i_trigere", site.zt} + head, s, site.build)), s);
    ASSERT_FALSE(made.lines.isEmpty());
    // Setup counts as done only when the hub's reply ends with "####".
    ASSERT_EQ(made.lines.last(), "####") << made.lines.join('|').toStdString();
}

// For the site above with build 16000, stamp S and table artikli:
// "rep___7_rep1_zt1_opp12009_BUILD16000_S$$artikli.txt"; the converge test reads the table back
// from after "$$" without ".txt".
QString changeFile(const TestSite &site, const QString &stamp, const QString &table) {
    return QStringLiteral("rep___%1_BUILD%2_%3$$%4.txt").arg(site.values(), QString::fromLatin1(site.build), stamp, table);
}

// Same fields as changeFile, with the DOVOZO_ prefix and the .ztz ending of a whole upload.
QString uploadFile(const TestSite &site, const QString &stamp) {
    return QStringLiteral("DOVOZO_%1_BUILD%2_%3.ztz").arg(site.values(), QString::fromLatin1(site.build), stamp);
}

// Buffer sources are created with freep 0, so libzip reads the QByteArrays at zip_close and does
// not own them; `entries` outlives the close here. A repeated name replaces the earlier entry, and
// on a failed add the archive is discarded and false returned.
bool writeZip(const QString &path, const QList<QPair<QString, QByteArray>> &entries) {
    QFile::remove(path);
    int err = 0;
    zip_t *z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return false;
    for (const auto &e : entries) {
        zip_source_t *src = zip_source_buffer(z, e.second.constData(), zip_uint64_t(e.second.size()), 0);
        const zip_int64_t at = zip_file_add(z, e.first.toUtf8().constData(), src, ZIP_FL_OVERWRITE);
        if (at < 0) {
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
        zip_set_file_compression(z, zip_uint64_t(at), ZIP_CM_DEFLATE, 9);
    }
    return zip_close(z) == 0;
}

// Entries come in index order; an archive that cannot be opened gives an empty list, and
// zip_discard closes it without writing.
QList<QPair<QString, QByteArray>> readZip(const QString &path) {
    QList<QPair<QString, QByteArray>> out;
    int err = 0;
    zip_t *z = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err);
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, zip_uint64_t(i), 0, &st);
        QByteArray data(qsizetype(st.size), Qt::Uninitialized);
        zip_file_t *f = zip_fopen_index(z, zip_uint64_t(i), 0);
        if (f) {
            zip_fread(f, data.data(), st.size);
            zip_fclose(f);
        }
        out << qMakePair(QString::fromUtf8(st.name), data);
    }
    zip_discard(z);
    return out;
}

// The command and identification go in one send; lines are read until "####", the connection gives
// no more data, or the single deadline for the whole dialogue runs out. The hub's first line is
// never taken as a "dajmistruct" or progress prompt.
SyncDialogue synchronize(quint16 port, const TestSite &site, const QMap<QString, QString> &structures, int timeoutMs,
                         const std::function<bool(const QString &)> &holdAt) {
    SyncDialogue d;
    HubConnection conn(port);
    if (!conn.ok()) return d;
    QByteArray out = "sinhronizuj\r\n";
    for (const QByteArray &l : identification(site)) out += l + "\r\n";
    conn.send(out);
    QByteArray buf;
    QDeadlineTimer deadline(timeoutMs);
    bool wantTable = false;
    for (;;) {
        const int nl = int(buf.indexOf('\n'));
        if (nl < 0) {
            // The wait per read is what is left of the whole dialogue's time, not a fresh timeout.
            const int left = int(deadline.remainingTime());
            if (left <= 0 || conn.read(buf, left) != HubConnection::Got::Data) break;
            continue;
        }
        QByteArray line = buf.left(nl);
        buf.remove(0, nl + 1);
        if (line.endsWith('\r')) line.chop(1);
        const QString text = QString::fromLatin1(line);
        // The line after "dajmistruct" is a table name; it goes to `asked`, not `lines`, and is
        // answered with the payload's byte count, CRLF, then the UTF-16LE payload, so an unknown
        // table gets "0" and nothing more.
        if (wantTable) {
            wantTable = false;
            d.asked << text;
            const QString sql = structures.value(text);
            const QByteArray payload =
                sql.isEmpty() ? QByteArray() : utf16le(text + QLatin1Char('\t') + escaped(sql) + QLatin1Char('\n'));
            conn.send(QByteArray::number(payload.size()) + "\r\n" + payload);
            continue;
        }
        d.lines << text;
        if (text == QLatin1String("####")) break;
        if (d.lines.size() > 1 && text == QLatin1String("dajmistruct")) wantTable = true;
        // A progress line is answered with an empty line unless holdAt returns true, which leaves
        // the hub waiting and ends the dialogue.
        if (d.lines.size() > 1 && text.endsWith(QLatin1String(" slogova ... "))) {
            if (holdAt && holdAt(text)) break;
            conn.send("\r\n");
            ++d.progressAnswers;
        }
    }
    return d;
}

// Without a closing "####", every line the hub sent is kept as a name.
QStringList fileNames(quint16 port, const TestSite &site) {
    QList<QByteArray> lines{"getmyfilenames"};
    lines << identification(site);
    QStringList names = hubRequest(port, lines).lines;
    if (!names.isEmpty() && names.last() == QLatin1String("####")) names.removeLast();
    return names;
}

FtpAccount FtpAccount::shared() { return {qgetenv("ZT_TEST_FTP_USER"), qgetenv("ZT_TEST_FTP_PASSWORD")}; }

// Truncate so a shorter download does not leave old bytes; an unopenable file is reported without
// contacting the server.
QString ftpGet(const QString &name, const QString &localPath, const FtpAccount &account) {
    QFile f(localPath);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return QStringLiteral("cannot write ") + localPath;
    return ftp(name, f, false, account);
}

QString ftpPut(const QString &localPath, const QString &name, const FtpAccount &account) {
    QFile f(localPath);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read ") + localPath;
    return ftp(name, f, true, account);
}

// DIRLISTONLY asks for bare names; each line loses a trailing CR, and empty, "." and ".." lines
// are dropped. Names from a partial listing are still returned alongside the error.
QStringList ftpList(const FtpAccount &account, QString *error) {
    QByteArray listing;
    CURL *c = ftpHandle(ftpUrl(QString()), account);
    curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, toBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &listing);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (error) *error = rc == CURLE_OK ? QString() : QString::fromUtf8(curl_easy_strerror(rc));
    QStringList names;
    for (const QByteArray &l : listing.split('\n')) {
        const QString name = QString::fromUtf8(l.endsWith('\r') ? l.chopped(1) : l);
        if (!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")) names << name;
    }
    return names;
}

// DELE goes as a quote command with NOBODY set, so no transfer follows; the command list is freed
// only after the handle is cleaned up.
QString ftpDelete(const QString &name, const FtpAccount &account) {
    CURL *c = ftpHandle(ftpUrl(QString()), account);
    const QByteArray command = "DELE " + name.toUtf8();
    curl_slist *quote = curl_slist_append(nullptr, command.constData());
    curl_easy_setopt(c, CURLOPT_QUOTE, quote);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    curl_slist_free_all(quote);
    return rc == CURLE_OK ? QString() : QString::fromUtf8(curl_easy_strerror(rc));
}

QList<QByteArray> tokenForm(const QByteArray &token, const QList<QByteArray> &request) {
    return QList<QByteArray>{"ztauth", token.isEmpty() ? QByteArray("-") : token} + request;
}

// The first check goes with "-" and must answer exactly "OK" and a token; the second carries that
// token, and its own token is the result, "-" counting as none.
QByteArray siteToken(quint16 port, const TestSite &site) {
    const QStringList rep = hubRequest(port, tokenForm({}, {"checkreppuser", site.rep, site.repPw})).lines;
    if (rep.size() != 2 || rep[0] != QLatin1String("OK")) return {};
    const QStringList live =
        hubRequest(port, tokenForm(rep[1].toLatin1(), {"newcheckztliveuser", site.zt, site.pw, QByteArray::number(site.db)}))
            .lines;
    if (live.size() != 2 || live[0] != QLatin1String("OK") || live[1] == QLatin1String("-")) return {};
    return live[1].toLatin1();
}

// Both the home and its ".hub" sibling are emptied but kept; hidden entries go too, and symbolic
// links are removed as links rather than followed.
QString freshFtpHome() {
    const QString home = qEnvironmentVariable("ZT_TEST_FTP_HOME");
    for (const QString &d : {home, home + QStringLiteral(".hub")}) {
        QDir dir(d);
        for (const QString &e : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            QFileInfo fi(dir.filePath(e));
            if (fi.isDir() && !fi.isSymLink()) QDir(fi.filePath()).removeRecursively();
            else QFile::remove(fi.filePath());
        }
    }
    return home;
}

}  // namespace zt::test
