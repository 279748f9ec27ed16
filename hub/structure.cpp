/*
 * Decides whether a site's CREATE TABLE text may define a central table, then applies it.
 * checkStructure runs the text in a Scratch database over a throwaway account that holds only
 * kScratchRights there, then inspects information_schema from the admin connection: exactly one
 * base table of the announced name, an allowed engine, and no foreign key leaving the scratch
 * database. The definition the server writes back with SHOW CREATE TABLE becomes the canonical
 * text. applyCanonical runs that text when the central table is absent, or adds each canonical
 * column the table lacks. applyStructure chains the two and stops at the first result that is not
 * ok().
 */
#include "hub/structure.h"

#include "hub/passwords.h"
#include "hub/server.h"

namespace zt::hub {

namespace {
// Rights of a scratch account on its scratch database: enough for CREATE TABLE with
// keys and foreign keys, nothing that reads or writes rows.
const char kScratchRights[] = "CREATE, INDEX, REFERENCES";

// Case-insensitive match against the three names; an empty or any other engine name is refused.
bool allowedEngine(const QString &engine) {
    for (const char *e : {"InnoDB", "Aria", "MyISAM"})
        if (engine.compare(QLatin1String(e), Qt::CaseInsensitive) == 0) return true;
    return false;
}

// A cheap first refusal: what sites send is what SHOW CREATE TABLE wrote, which
// always begins with CREATE. The privileges below decide, not this.
bool beginsWithCreate(const QString &text) {
    const QString t = text.trimmed();
    // CREATE must be followed by whitespace: "create\ttable t (...)" passes, while a bare "CREATE"
    // or "CREATEX ..." is refused before any database is touched.
    return t.startsWith(QLatin1String("CREATE"), Qt::CaseInsensitive) && t.size() > 6 && t[6].isSpace();
}

// detail defaults to empty, so applySiteStructure logs nothing for refusals made without a server
// message.
StructureResult refused(const QString &reason, const QString &detail = QString()) {
    StructureResult r;
    r.kind = StructureResult::Refused;
    r.reason = reason;
    r.detail = detail;
    return r;
}

// Failed means the check could not be done, so the cause is not the text; detail carries the
// server's code and message.
StructureResult failed(const QString &reason, const QString &detail) {
    StructureResult r;
    r.kind = StructureResult::Failed;
    r.reason = reason;
    r.detail = detail;
    return r;
}

// A database and an account that exist only while one structure is tried; both are
// dropped on every path.
class Scratch {
public:
    // The same random tag names both the database and the account. If CREATE DATABASE throws, the
    // constructor exits before anything needs dropping. If the grant throws, drop() must run here,
    // because the destructor never runs for an object whose constructor did not finish.
    explicit Scratch(const HubConfig &cfg) : cfg_(cfg), admin_(openAdmin(cfg)) {
        const QString tag = randomSecret(8);
        db_ = cfg.scratchPrefix + tag;
        user_ = cfg.centralUser + QStringLiteral("_s") + tag;
        password_ = randomSecret();
        admin_->exec(QStringLiteral("CREATE DATABASE ") + quoteName(db_) + QStringLiteral(" CHARACTER SET utf8mb4"));
        try {
            // The account's MAX_STATEMENT_TIME bounds every statement it runs, on top of the
            // session limit set in run().
            grantOnlyOn(*admin_, cfg, user_, password_, QLatin1String(kScratchRights), db_,
                        QStringLiteral(" WITH MAX_STATEMENT_TIME %1").arg(cfg.structureTimeoutSec));
        } catch (...) {
            drop();
            throw;
        }
    }
    ~Scratch() { drop(); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    // Runs `sql` over the scratch account; throws DbError.
    void run(const QString &sql) {
        // A fresh connection on each call, built from the catalog parameters with the scratch
        // account and database substituted; it closes when run() returns or throws.
        Connection c;
        c.params() = cfg_.catalog;
        c.params().user = user_;
        c.params().password = password_;
        c.params().database = db_;
        // A failed login is raised as DbError so checkStructure classifies it like any other
        // server error.
        if (!c.open()) throw DbError(c.lastErrorCode(), c.lastErrorText());
        setStructureSession(c);
        c.exec(QStringLiteral("SET SESSION max_statement_time=%1").arg(cfg_.structureTimeoutSec));
        c.exec(sql);
    }
    Connection &admin() { return *admin_; }
    const QString &db() const { return db_; }

private:
    // The account is dropped before the database. This is also called from the destructor, so it
    // runs on every exit from checkStructure once construction succeeded.
    void drop() {
        dropAccount(*admin_, cfg_, user_);
        admin_->tryExec(QStringLiteral("DROP DATABASE IF EXISTS ") + quoteName(db_));
    }
    // A reference: a Scratch must not outlive the HubConfig it was built from.
    const HubConfig &cfg_;
    std::unique_ptr<Connection> admin_;
    QString db_, user_, password_;
};

// The column's line of a definition SHOW CREATE TABLE wrote: each column on a line
// of its own, two blanks, the quoted name, its definition, a comma unless last.
QString columnDefinition(const QString &canonical, const QString &column) {
    // Example: for column qty, head is two blanks, the quoted name and a blank. A matching line
    // minus its two leading blanks and trailing comma is returned as a column definition usable in
    // ADD COLUMN. No match gives an empty string, which applyCanonical turns into Failed.
    const QString head = QStringLiteral("  ") + quoteName(column) + QLatin1Char(' ');
    for (const QString &line : canonical.split(QLatin1Char('\n')))
        if (line.startsWith(head)) {
            QString def = line.mid(2);
            if (def.endsWith(QLatin1Char(','))) def.chop(1);
            return def;
        }
    return QString();
}
}  // namespace

StructureResult checkStructure(Hub &hub, const QString &tableName, const QString &createText) {
    const HubConfig &cfg = hub.config();
    // The name is checked before any database work, so a bad name never creates a scratch
    // database.
    if (!isTableName(tableName)) return refused(QStringLiteral("ime tabele nije dozvoljeno"));
    if (!beginsWithCreate(createText)) return refused(QStringLiteral("nije naredba CREATE TABLE"));
    try {
        // Every return below leaves this scope, so the destructor drops the scratch database and
        // account on every path, exceptions included.
        Scratch scratch(cfg);
        try {
            // Only errors from running the site's text are sorted here; errors of the admin
            // queries that follow reach the outer catch and are always Failed.
            scratch.run(createText);
        } catch (const DbError &e) {
            // The server going away (a restart, a cluster node lost) or a deadlock says
            // nothing about the text: the upload waits for the next request instead of
            // being set aside as damaged with its rows.
            const bool serverTrouble = (e.code() >= 2000 && e.code() < 3000) || e.code() == 1053 ||
                                       e.code() == 1927 || e.code() == dberr::Deadlock;
            // Any other server error blames the text: Refused goes back to the site with our
            // reason, and the server's message stays in detail for the log.
            if (serverTrouble)
                return failed(QStringLiteral("provera strukture nije uspela"),
                              QStringLiteral("%1: %2").arg(e.code()).arg(e.message()));
            return refused(QStringLiteral("server nije prihvatio naredbu"),
                           QStringLiteral("%1: %2").arg(e.code()).arg(e.message()));
        }
        Connection &admin = scratch.admin();
        const DbResult tables = admin.query(QStringLiteral("SELECT TABLE_NAME, TABLE_TYPE, ENGINE FROM"
                                                           " information_schema.TABLES WHERE TABLE_SCHEMA=?"),
                                            {scratch.db()});
        // Zero tables, or more than one (for example several CREATE statements in one text), is
        // refused.
        if (tables.rowCount() != 1) return refused(QStringLiteral("naredba ne pravi tacno jednu tabelu"));
        // An exact comparison, so a table whose name differs only in letter case is refused.
        if (tables.text(0, 0) != tableName) return refused(QStringLiteral("naredba pravi drugu tabelu"));
        // Views and other non-base objects fail the type test; the engine name goes into detail.
        if (tables.text(0, 1) != QLatin1String("BASE TABLE") || !allowedEngine(tables.text(0, 2)))
            return refused(QStringLiteral("vrsta tabele nije dozvoljena"), tables.text(0, 2));
        const QString qualified = quoteName(scratch.db()) + QLatin1Char('.') + quoteName(tableName);
        // Any foreign key whose referenced schema is not the scratch database is refused, since
        // the central copy would then reference another database.
        if (!admin.query(QStringLiteral("SELECT 1 FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA=?"
                                        " AND REFERENCED_TABLE_SCHEMA IS NOT NULL AND REFERENCED_TABLE_SCHEMA<>?"),
                         {scratch.db(), scratch.db()})
                 .empty())
            return refused(QStringLiteral("strani kljuc van baze"));
        // The admin session gets the same structure settings that run() used before the server
        // writes the definition back.
        setStructureSession(admin);
        StructureResult r;
        // Column 1 of SHOW CREATE TABLE is the statement text.
        r.canonical = admin.query(QStringLiteral("SHOW CREATE TABLE ") + qualified).text(0, 1);
        // A connection string means nothing to the allowed engines: clear it.
        if (r.canonical.contains(QLatin1String("CONNECTION="), Qt::CaseInsensitive)) {
            // The option is cleared on the scratch table and the definition is read again, so the
            // canonical text no longer carries it.
            admin.exec(QStringLiteral("ALTER TABLE ") + qualified + QStringLiteral(" CONNECTION=''"));
            r.canonical = admin.query(QStringLiteral("SHOW CREATE TABLE ") + qualified).text(0, 1);
        }
        // The canonical text must name the table without a database qualifier. applyCanonical can
        // then run it as it stands, and it lands in the connection's current database.
        if (!r.canonical.startsWith(QStringLiteral("CREATE TABLE ") + quoteName(tableName) + QStringLiteral(" (")))
            return refused(QStringLiteral("definicija tabele nije ocekivana"), r.canonical.left(200));
        // Names in ordinal order; applyCanonical relies on this order to place added columns.
        const DbResult cols = admin.query(QStringLiteral("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE"
                                                         " TABLE_SCHEMA=? ORDER BY ORDINAL_POSITION"),
                                          {scratch.db()});
        for (int i = 0; i < cols.rowCount(); ++i) r.columns << cols.text(i, 0);
        // Unchanged here only means accepted; applyCanonical decides between Created, Widened and
        // Unchanged.
        r.kind = StructureResult::Unchanged;
        return r;
    } catch (const DbError &e) {
        // Scratch construction, the information_schema reads and the ALTER all end here as Failed.
        return failed(QStringLiteral("provera strukture nije uspela"), QStringLiteral("%1: %2").arg(e.code()).arg(e.message()));
    }
}

StructureResult applyCanonical(Hub &hub, const Tenant &tenant, const QString &tableName,
                               const StructureResult &checked) {
    StructureResult r = checked;
    // A result that is not ok, or that has no canonical text, is passed back untouched.
    if (!checked.ok() || checked.canonical.isEmpty()) return r;
    try {
        auto db = hub.central().open(tenant);
        setStructureSession(*db);
        // BINARY makes the table lookup case-sensitive, matching how checkStructure compared the
        // name.
        const DbResult existing = db->query(QStringLiteral("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE"
                                                           " TABLE_SCHEMA=? AND BINARY TABLE_NAME=?"
                                                           " ORDER BY ORDINAL_POSITION"),
                                            {tenant.centralDb, tableName});
        // No columns means no table: the canonical text is run once, unchanged.
        if (existing.empty()) {
            db->exec(checked.canonical);
            r.kind = StructureResult::Created;
            return r;
        }
        QStringList have;
        // Column names are compared case-insensitively, so a column differing only in case counts
        // as present.
        for (int i = 0; i < existing.rowCount(); ++i) have << existing.text(i, 0).toLower();
        QString previous;
        // Example: canonical a, b, c and existing a, c. Column b is added AFTER a and c is
        // skipped. A missing first column goes FIRST. Existing columns are never altered or
        // removed, and columns the canonical text lacks stay.
        for (const QString &col : checked.columns) {
            if (!have.contains(col.toLower())) {
                const QString def = columnDefinition(checked.canonical, col);
                if (def.isEmpty()) return failed(QStringLiteral("kolona nije nadjena u definiciji"), col);
                // If one ALTER throws, the columns added before it remain and the result is
                // Failed.
                db->exec(QStringLiteral("ALTER TABLE ") + quoteName(tableName) + QStringLiteral(" ADD COLUMN ") + def +
                         (previous.isEmpty() ? QStringLiteral(" FIRST") : QStringLiteral(" AFTER ") + quoteName(previous)));
                r.addedColumns << col;
            }
            previous = col;
        }
        // Widened as soon as at least one column was added.
        r.kind = r.addedColumns.isEmpty() ? StructureResult::Unchanged : StructureResult::Widened;
        return r;
    } catch (const DbError &e) {
        return failed(QStringLiteral("tabela nije kreirana u centralnoj bazi"),
                      QStringLiteral("%1: %2").arg(e.code()).arg(e.message()));
    }
}

StructureResult applyStructure(Hub &hub, const Tenant &tenant, const QString &tableName, const QString &createText) {
    // The central database is touched only after the scratch check accepted the text.
    const StructureResult checked = checkStructure(hub, tableName, createText);
    if (!checked.ok()) return checked;
    return applyCanonical(hub, tenant, tableName, checked);
}

}  // namespace zt::hub
