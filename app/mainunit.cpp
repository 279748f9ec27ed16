// The window's layout: every control with its name, caption and properties.
#include "app/mainunit.h"

#include "core/appenv.h"
#include "core/buildconfig.h"
#include "app/ui_widgets.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QLocale>
#include <QFile>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Sets the object name and hands back the same pointer with its own type, so a widget is created,
// named and stored in one expression.
template <class W>
W *named(W *w, const char *name) {
    w->setObjectName(QLatin1String(name));
    return w;
}

QLineEdit *makeEdit(QWidget *parent, const char *name) {
    auto *e = named(new QLineEdit(parent), name);
    return e;
}

void digitsOnly(QLineEdit *e) {
    // The validator has the edit as its parent and is deleted with it. "[0-9]*" also accepts an
    // empty field, and it sets no limit on length.
    e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
}

// Masked with "*", as the program has always shown passwords: the platform's own
// mask character (a dot) differs from style to style.
void masked(QLineEdit *e) {
    e->setEchoMode(QLineEdit::Password);
    // The style sheet takes the mask as a code point, 42 being "*".
    e->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
}

// A date box in the window's Serbian formats: day.month.year, and a calendar whose
// month and day names are Serbian (Latin) with the week starting on Monday. The
// calendar is a window of its own, which takes the default locale unless told.
void serbianDates(QDateEdit *d, const QString &format) {
    const QLocale serbian(QLocale::Serbian, QLocale::LatinScript, QLocale::Serbia);
    d->setLocale(serbian);
    d->setDisplayFormat(format);
    d->setCalendarPopup(true);
    d->calendarWidget()->setLocale(serbian);
    // The first weekday is taken from the same locale and is not set by hand.
    d->calendarWidget()->setFirstDayOfWeek(serbian.firstDayOfWeek());
}

// A label as the buddy of its field; the field is named after the label for
// assistive technology.
QLabel *labelFor(QWidget *parent, const QString &text, QWidget *field) {
    auto *l = new QLabel(text, parent);
    l->setBuddy(field);
    // "Password:" names its field "Password": one trailing colon is dropped, then the spaces are
    // trimmed.
    QString name = text;
    if (name.endsWith(QLatin1Char(':'))) name.chop(1);
    field->setAccessibleName(name.trimmed());
    return l;
}

QPushButton *makeButton(QWidget *parent, const char *name, const QString &caption) {
    auto *b = named(new QPushButton(caption, parent), name);
    // In a dialog, a focused auto-default button becomes the default one that Return presses; this
    // turns that off for every button made here.
    b->setAutoDefault(false);
    return b;
}

QIcon ribbonIcon(QStyle *style, QStyle::StandardPixmap px) { return style->standardIcon(px); }

}  // namespace

QIcon applicationIcon() {
    // The icon is drawn at run time, so the window and the tray share one icon without an image
    // file. It is a 32-pixel transparent square with a filled circle inset by one pixel, so the
    // smoothed edge is not cut, and bold 15-pixel text centred on it.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1e, 0x5a, 0xa8));
    p.setPen(Qt::NoPen);
    p.drawEllipse(1, 1, 30, 30);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(15);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("ZT"));
    return QIcon(pm);
}

// Debian's metric-compatible Tahoma sits outside the fontconfig folders.
static void loadTahoma() {
    // The flag keeps the fonts from being added twice when buildLayout runs again; a path that
    // does not exist is skipped.
    static bool done = false;
    if (done) return;
    done = true;
    for (const char *path : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
        if (QFile::exists(QLatin1String(path))) QFontDatabase::addApplicationFont(QLatin1String(path));
}

void TZTReplicationForm::buildLayout() {
    loadTahoma();
    // The caption is kept in mycaption as well as set as the window title.
    mycaption = QStringLiteral("Tarvonik Replication Client v9.2 - ") + zt::buildConfig().vendorUrl;
    setWindowTitle(mycaption);
    setWindowIcon(applicationIcon());
    QFont font;
    // DejaVu Sans stands in where Tahoma is not installed; both are set at 8 points.
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(8);
    setFont(font);
    // CustomizeWindowHint leaves only the hints named here, so the title bar has a close button
    // but no minimize or maximize button. The fixed-size hint acts only on Windows.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint |
                   Qt::MSWindowsFixedSizeDialogHint);

    // The central widget holds the ribbon above the tab pages, in one column.
    auto *central = new QWidget(this);
    auto *lay = new QVBoxLayout(central);
    // No margins and no spacing, so the ribbon and the tabs meet each other and the window's
    // edges.
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);

    ribbon = new zt::Ribbon(central);
    QStyle *st = style();
    // addTab and addGroup hand back indices, and these are passed back in to put each group in its
    // tab and each button in its group.
    const int tabRep = ribbon->addTab(QStringLiteral("Replikacija"));
    const int gAkcije = ribbon->addGroup(tabRep, QStringLiteral("Akcije"));
    but4 = ribbon->addLargeButton(tabRep, gAkcije, QStringLiteral("but4"), QStringLiteral("Sinhronizuj sad"),
                                  ribbonIcon(st, QStyle::SP_BrowserReload));
    dxBarLargeButton2 = ribbon->addLargeButton(tabRep, gAkcije, QStringLiteral("dxBarLargeButton2"),
                                               QStringLiteral("Sinhronizuj izabranu"),
                                               ribbonIcon(st, QStyle::SP_ArrowRight));
    // The login group and the start/stop group have no title.
    const int gLogin = ribbon->addGroup(tabRep, QString());
    button3 = ribbon->addLargeButton(tabRep, gLogin, QStringLiteral("button3"), QStringLiteral("Uloguj me"),
                                     ribbonIcon(st, QStyle::SP_DialogYesButton));
    const int gStart = ribbon->addGroup(tabRep, QString());
    button1 = ribbon->addLargeButton(tabRep, gStart, QStringLiteral("button1"), QStringLiteral("Start"),
                                     ribbonIcon(st, QStyle::SP_MediaPlay));
    button2 = ribbon->addLargeButton(tabRep, gStart, QStringLiteral("button2"), QStringLiteral("Stop"),
                                     ribbonIcon(st, QStyle::SP_MediaStop));
    const int tabClose = ribbon->addTab(QStringLiteral("Zatvori program"));
    const int gClose = ribbon->addGroup(tabClose, QStringLiteral("Zatvori program"));
    dxBarLargeButton1 = ribbon->addLargeButton(tabClose, gClose, QStringLiteral("dxBarLargeButton1"),
                                               QStringLiteral("Zatvori"),
                                               ribbonIcon(st, QStyle::SP_DialogCloseButton));
    ribbon->setCurrentTab(0);
    lay->addWidget(ribbon);

    PageControl1 = named(new QTabWidget(central), "PageControl1");
    // The pages have no parent yet; addTab gives them PageControl1.
    TabSheet1 = named(new QWidget, "TabSheet1");
    TabSheet2 = named(new QWidget, "TabSheet2");
    TabSheet3 = named(new QWidget, "TabSheet3");
    TabSheet4 = named(new QWidget, "TabSheet4");
    PageControl1->addTab(TabSheet1, QStringLiteral("Replikacija"));
    PageControl1->addTab(TabSheet2, QStringLiteral("Pravila/tabele za bazu"));
    PageControl1->addTab(TabSheet3, QStringLiteral("Administracija"));
    PageControl1->addTab(TabSheet4, QStringLiteral("Naknadno slanje"));
    // The builders run after the pages exist, since each one lays out one TabSheet.
    buildReplikacijaTab();
    buildPravilaTab();
    buildAdministracijaTab();
    buildNaknadnoTab();
    // Stretch 1 gives the tabs all the height that the ribbon leaves.
    lay->addWidget(PageControl1, 1);
    setCentralWidget(central);
    // Fixed at 468 by 478 pixels. The window cannot be resized, so every tab has to fit that size.
    setFixedSize(468, 478);
}

void TZTReplicationForm::buildReplikacijaTab() {
    QWidget *t = TabSheet1;
    // Four columns: label and field on the left (0, 1) and on the right (2, 3). Rows 0 to 4 hold
    // the fields, and row 5 holds the log and the list.
    auto *grid = new QGridLayout(t);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(2);
    Edit1 = makeEdit(t, "Edit1");
    digitsOnly(Edit1);
    Edit2 = makeEdit(t, "Edit2");
    masked(Edit2);
    Edit7 = makeEdit(t, "Edit7");
    // Edit7 is disabled, like Edit8 and Edit5, so none of them can be typed into; Edit5 is
    // read-only as well.
    Edit7->setEnabled(false);
    Edit5 = makeEdit(t, "Edit5");
    Edit5->setEnabled(false);
    Edit5->setReadOnly(true);
    ComboBox1 = named(new QComboBox(t), "ComboBox1");
    ComboBox1->setEditable(true);
    // Text typed into the combo is never added as an item; the completer shows matching items in a
    // popup.
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->completer()->setCompletionMode(QCompleter::PopupCompletion);
    ComboBox1->setAccessibleDescription(QStringLiteral("Izbor lokalne baze za replikaciju"));
    Edit8 = makeEdit(t, "Edit8");
    Edit8->setEnabled(false);
    Edit6 = makeEdit(t, "Edit6");
    Edit4 = makeEdit(t, "Edit4");
    digitsOnly(Edit4);
    Edit3 = makeEdit(t, "Edit3");
    masked(Edit3);

    // The left side has five rows and the right side three. That leaves right rows 3 and 4 for the
    // folder label and field below, each spanning columns 2 and 3.
    const QList<QPair<QString, QWidget *>> left{{QStringLiteral("Replication ID:"), Edit1},
                                                {QStringLiteral("Password:"), Edit2},
                                                {QStringLiteral("Database ID:"), Edit7},
                                                {QStringLiteral("DOVozo ID:"), Edit4},
                                                {QStringLiteral("ZT Live Pass:"), Edit3}};
    const QList<QPair<QString, QWidget *>> right{{QStringLiteral("Lokalna baza:"), ComboBox1},
                                                 {QStringLiteral("Naziv firme:"), Edit8},
                                                 {QStringLiteral("DOVozo Baza:"), Edit6}};
    for (int i = 0; i < left.size(); ++i) {
        grid->addWidget(labelFor(t, left[i].first, left[i].second), i, 0);
        grid->addWidget(left[i].second, i, 1);
    }
    for (int i = 0; i < right.size(); ++i) {
        grid->addWidget(labelFor(t, right[i].first, right[i].second), i, 2);
        grid->addWidget(right[i].second, i, 3);
    }
    // The folder path is long: its label and field share the right half's last two rows.
    grid->addWidget(labelFor(t, QStringLiteral("Putanja do database foldera:"), Edit5), 3, 2, 1, 2);
    grid->addWidget(Edit5, 4, 2, 1, 2);
    for (QLineEdit *e : {Edit5, Edit7, Edit8}) zt::showBeginningWithTip(e);
    Memo1 = named(new QPlainTextEdit(t), "Memo1");
    Memo1->setAccessibleName(QStringLiteral("Log"));
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setFocusPolicy(Qt::ClickFocus);  // not in the tab order
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ListBox1Group = new QGroupBox(QStringLiteral("Trenutno repliciram ..."), t);
    auto *lb = new QVBoxLayout(ListBox1Group);
    lb->setContentsMargins(2, 2, 2, 2);
    // Rows inserted into or removed from this list's model, or a model reset, restart the
    // single-shot timer set in the window's constructor, and that timer refreshes the glance.
    ListBox1 = named(new QListWidget(ListBox1Group), "ListBox1");
    ListBox1->setAccessibleName(QStringLiteral("Trenutno repliciram ..."));
    ListBox1Group->setAccessibleName(ListBox1Group->title());
    lb->addWidget(ListBox1);
    auto *bottom = new QHBoxLayout;
    // Stretch factors 3 and 2 share the bottom row's width between the log and the list.
    bottom->addWidget(Memo1, 3);
    bottom->addWidget(ListBox1Group, 2);
    // Row 5 spans all four columns and takes all spare height. Columns 1 and 3 share the spare
    // width equally, so the label columns keep their natural width.
    grid->addLayout(bottom, 5, 0, 1, 4);
    grid->setRowStretch(5, 1);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
}

// Two tables side by side, the category boxes below them, three warnings, and the OK button at the
// bottom.
void TZTReplicationForm::buildPravilaTab() {
    QWidget *t = TabSheet2;
    auto *v = new QVBoxLayout(t);
    v->setContentsMargins(4, 4, 4, 4);
    v->setSpacing(2);
    // The lambda takes the member pointers by reference, so it stores the new table and navigator
    // straight into them. It returns the column's layout: caption, table, an empty navigator strip
    // and the row of buttons.
    auto gridColumn = [&](QTableView *&grid, QWidget *&navigator, const char *name, const QString &caption,
                          QList<QPushButton *> buttons) {
        auto *box = new QVBoxLayout;
        box->setSpacing(1);
        grid = named(new QTableView(t), name);
        auto *label = new QLabel(caption, t);
        label->setBuddy(grid);
        // chopped(1) drops the caption's last character, the colon, so "Tabele koje se salju:"
        // names the table "Tabele koje se salju".
        grid->setAccessibleName(caption.chopped(1));
        grid->verticalHeader()->setDefaultSectionSize(18);
        // "Tabela", "SYN" and "Uslov" side by side: the tick at its natural width.
        zt::fitColumnsToView(grid, {3, 0, 2});
        navigator = new QWidget(t);
        // The navigator is named after its table, for example "cxGrid1Navigator".
        navigator->setObjectName(QLatin1String(name) + QStringLiteral("Navigator"));
        auto *nav = new QHBoxLayout(navigator);
        nav->setContentsMargins(0, 0, 0, 0);
        nav->setSpacing(0);
        box->addWidget(label);
        box->addWidget(grid, 1);
        box->addWidget(navigator);
        auto *row = new QHBoxLayout;
        for (QPushButton *b : buttons) row->addWidget(b);
        box->addLayout(row);
        return box;
    };
    Button5 = makeButton(t, "Button5", QStringLiteral("Izaberi sve"));
    Button8 = makeButton(t, "Button8", QStringLiteral("Obriši sve"));
    Button11 = makeButton(t, "Button11", QStringLiteral("Pošalji tab."));
    Button6 = makeButton(t, "Button6", QStringLiteral("Izaberi sve"));
    Button41 = makeButton(t, "Button41", QStringLiteral("Obriši sve"));
    auto *grids = new QHBoxLayout;
    grids->addLayout(gridColumn(cxGrid1, cxGrid1Navigator, "cxGrid1", QStringLiteral("Tabele koje se salju:"),
                                {Button5, Button8, Button11}));
    grids->addLayout(gridColumn(cxGrid2, cxGrid2Navigator, "cxGrid2", QStringLiteral("Tabele koje se primaju:"),
                                {Button6, Button41}));
    v->addLayout(grids, 1);

    cxGroupBox1 = named(new QGroupBox(QStringLiteral("Tipovi pravila"), t), "cxGroupBox1");
    cxGroupBox1->setAccessibleName(cxGroupBox1->title());
    auto *cg = new QGridLayout(cxGroupBox1);
    cg->setContentsMargins(4, 2, 4, 2);
    cg->setVerticalSpacing(0);
    // Each entry pairs the address of a member pointer with its object name and caption, so the
    // loop below fills the members.
    const QList<QPair<QCheckBox **, QPair<const char *, QString>>> cats{
        {&cxBlagajna, {"cxBlagajna", QStringLiteral("Blagajna")}},
        {&cxServis, {"cxServis", QStringLiteral("Servis")}},
        {&cxFinIzv, {"cxFinIzv", QStringLiteral("Fin.izvešt.")}},
        {&cxHMS, {"cxHMS", QStringLiteral("HMS")}},
        {&cxJPLD, {"cxJPLD", QStringLiteral("JP LD")}},
        {&cxLD, {"cxLD", QStringLiteral("Zarade")}},
        {&cxOS, {"cxOS", QStringLiteral("Stal.sred.")}},
        {&cxPUK, {"cxPUK", QStringLiteral("Kadrovska")}},
        {&cxRFZO, {"cxRFZO", QStringLiteral("RFZO")}},
        {&cxSitInv, {"cxSitInv", QStringLiteral("Sit.inven.")}},
        {&cxSRPS, {"cxSRPS", QStringLiteral("SRPS")}}};
    for (int i = 0; i < cats.size(); ++i) {
        *cats[i].first = named(new QCheckBox(cats[i].second.second, cxGroupBox1), cats[i].second.first);
        // Four boxes to a row: i / 4 is the row and i % 4 the column. The 11 boxes fill rows 0 and
        // 1 and three cells of row 2; cxLD, at index 5, goes to row 1, column 1.
        cg->addWidget(*cats[i].first, i / 4, i % 4);
    }
    v->addWidget(cxGroupBox1);
    Label12 = named(new QLabel(QStringLiteral("Pažnja: Nazivi polja u uslovu moraju poceti simbolom #. Primer: #sifra>1000"), t), "Label12");
    Label20 = named(new QLabel(QStringLiteral("Polja upotrebljena u uslovu MORAJU biti u primarnom kljucu tabele."), t), "Label20");
    Label13 = named(new QLabel(QStringLiteral("Nepravilna upotreba uslova moze ONEMOGUCITI rad Tarvonik-a !"), t), "Label13");
    for (QLabel *l : {Label12, Label20, Label13}) {
        // The warnings wrap, so the long ones fit the fixed window width.
        l->setWordWrap(true);
        v->addWidget(l);
    }
    Button7 = makeButton(t, "Button7", QStringLiteral("OK / UPIŠI"));
    // Stretch 0 and right alignment keep the button at its natural size, at the right edge.
    v->addWidget(Button7, 0, Qt::AlignRight);
}

void TZTReplicationForm::buildAdministracijaTab() {
    // Two columns above the proxy group, which takes the whole width; server choice
    // and the database port at the bottom. Every control keeps its natural height.
    QWidget *t = TabSheet3;
    // Rows: 0 holds the sync rules and the options, 1 the archive sending and the initial buttons,
    // 2 the proxy group across both columns, and 3 the server choice and the database port. The
    // empty row 4 takes all spare height.
    auto *g = new QGridLayout(t);
    g->setContentsMargins(4, 2, 4, 2);
    g->setHorizontalSpacing(4);
    g->setVerticalSpacing(1);
    auto group = [&](const QString &title, QWidget *parent) {
        auto *box = new QGroupBox(title, parent);
        box->setAccessibleName(title);
        return box;
    };

    auto *sync = group(QStringLiteral("Pravila sinhronizacije"), t);
    auto *sl = new QGridLayout(sync);
    sl->setContentsMargins(4, 0, 4, 1);
    sl->setVerticalSpacing(0);
    SpinEdit1 = named(new QSpinBox(sync), "SpinEdit1");
    // The period runs from 30 minutes to 1440, a full day, and starts at the lower bound.
    SpinEdit1->setRange(30, 1440);
    SpinEdit1->setValue(30);
    sl->addWidget(labelFor(sync, QStringLiteral("Period sinhronizacije:"), SpinEdit1), 0, 0);
    sl->addWidget(SpinEdit1, 0, 1);
    sl->addWidget(new QLabel(QStringLiteral("minuta"), sync), 0, 2);
    CheckBox1 = named(new QCheckBox(QStringLiteral("Automatski biraj DialUp konekciju"), sync), "CheckBox1");
    CheckBox1->setEnabled(false);
    sl->addWidget(CheckBox1, 1, 0, 1, 3);
    g->addWidget(sync, 0, 0);

    auto *opts = new QVBoxLayout;
    opts->setSpacing(0);
    CheckBox3 = named(new QCheckBox(QStringLiteral("Pokreni program prilikom startovanja"), t), "CheckBox3");
    CheckBox5 = named(new QCheckBox(QStringLiteral("Onemogući dinamičku sinhronizaciju strukture"), t), "CheckBox5");
    CheckBox6 = named(new QCheckBox(QStringLiteral("Onemogući prijem tabele atributa"), t), "CheckBox6");
    for (QCheckBox *c : {CheckBox3, CheckBox5, CheckBox6}) {
        // The accessible names are taken here, from the one-line texts, before CheckBox5's text is
        // split below.
        c->setAccessibleName(c->text());
        opts->addWidget(c);
    }
    // Too long for half the tab: its text goes on two lines (the name stays whole).
    CheckBox5->setText(QStringLiteral("Onemogući dinamičku sinhronizaciju\nstrukture"));
    g->addLayout(opts, 0, 1);

    auto *arch = group(QStringLiteral("Naknadno slanje podataka iz arhive"), t);
    auto *al = new QHBoxLayout(arch);
    al->setContentsMargins(4, 0, 4, 1);
    al->setSpacing(3);
    // The date starts at today and shows the day, the month and a four-digit year.
    DateTimePicker1 = named(new QDateEdit(QDate::currentDate(), arch), "DateTimePicker1");
    serbianDates(DateTimePicker1, QStringLiteral("dd.MM.yyyy"));
    Button12 = makeButton(arch, "Button12", QStringLiteral("OK / Posalji"));
    al->addWidget(labelFor(arch, QStringLiteral("OD datuma:"), DateTimePicker1));
    al->addWidget(DateTimePicker1);
    al->addWidget(Button12);
    g->addWidget(arch, 1, 0);

    auto *initial = new QVBoxLayout;
    initial->setSpacing(1);
    Button9 = makeButton(t, "Button9", QStringLiteral("Inicijalno SLANJE tabela izabrane baze"));
    Button10 = makeButton(t, "Button10", QStringLiteral("Inicijalni PRIJEM tabela izabrane baze"));
    initial->addWidget(Button9);
    initial->addWidget(Button10);
    g->addLayout(initial, 1, 1);

    auto *proxy = group(QStringLiteral("Proxy / Socks"), t);
    auto *pl = new QGridLayout(proxy);
    pl->setContentsMargins(4, 0, 4, 1);
    pl->setHorizontalSpacing(4);
    pl->setVerticalSpacing(0);
    RadioButton1 = named(new QRadioButton(QStringLiteral("Bez Socks/Proxy veze"), proxy), "RadioButton1");
    RadioButton2 = named(new QRadioButton(QStringLiteral("Konekcija kroz Socks server"), proxy), "RadioButton2");
    RadioButton3 = named(new QRadioButton(QStringLiteral("Konekcija kroz Proxy server"), proxy), "RadioButton3");
    // The group is owned by the window and gives the three kinds ids 0, 1 and 2. Only one of them
    // can be checked, and the first is checked at start.
    connectionKindGroup = new QButtonGroup(this);
    connectionKindGroup->addButton(RadioButton1, 0);
    connectionKindGroup->addButton(RadioButton2, 1);
    connectionKindGroup->addButton(RadioButton3, 2);
    RadioButton1->setChecked(true);
    RadioGroup1 = new zt::RadioGroup(QStringLiteral("Verzija"),
                                     {QStringLiteral("Verzja 4"), QStringLiteral("Verzija 4A"),
                                      QStringLiteral("Verzija 5")},
                                     proxy);
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    RadioGroup1->setItemIndex(0);
    CheckBox2 = named(new QCheckBox(QStringLiteral("Koristi Socks/Proxy Autentifikaciju"), proxy), "CheckBox2");
    Edit9 = makeEdit(proxy, "Edit9");
    masked(Edit9);
    Edit10 = makeEdit(proxy, "Edit10");
    Button4 = makeButton(proxy, "Button4", QStringLiteral("Proveri vezu"));
    auto *kinds = new QVBoxLayout;
    kinds->setSpacing(0);
    for (QWidget *w : QList<QWidget *>{RadioButton1, RadioButton2, RadioButton3, CheckBox2}) kinds->addWidget(w);
    // Row 0 holds the kind buttons and CheckBox2 over columns 0 to 3, with the version group over
    // 4 and 5. Row 1 holds the server, the port and Button4. Row 2 holds the authentication group
    // across all six columns.
    pl->addLayout(kinds, 0, 0, 1, 4);
    pl->addWidget(RadioGroup1, 0, 4, 1, 2);
    pl->addWidget(labelFor(proxy, QStringLiteral("Server:"), Edit9), 1, 0);
    pl->addWidget(Edit9, 1, 1);
    pl->addWidget(labelFor(proxy, QStringLiteral("Port:"), Edit10), 1, 2);
    pl->addWidget(Edit10, 1, 3);
    pl->addWidget(Button4, 1, 4, 1, 2);
    // Stretch factors 3 and 1 share the spare width between the server field and the port field.
    pl->setColumnStretch(1, 3);
    pl->setColumnStretch(3, 1);
    auto *auth = group(QStringLiteral("Socks/Proxy autentifikacija"), proxy);
    auto *aul = new QGridLayout(auth);
    aul->setContentsMargins(4, 0, 4, 1);
    aul->setHorizontalSpacing(4);
    aul->setVerticalSpacing(0);
    Edit12 = makeEdit(auth, "Edit12");
    Edit11 = makeEdit(auth, "Edit11");
    masked(Edit11);
    aul->addWidget(labelFor(auth, QStringLiteral("Username:"), Edit12), 0, 0);
    aul->addWidget(Edit12, 0, 1);
    aul->addWidget(labelFor(auth, QStringLiteral("Password:"), Edit11), 0, 2);
    aul->addWidget(Edit11, 0, 3);
    pl->addWidget(auth, 2, 0, 1, 6);
    g->addWidget(proxy, 2, 0, 1, 2);

    auto *server = group(QStringLiteral("Server"), t);
    auto *svl = new QHBoxLayout(server);
    svl->setContentsMargins(4, 0, 4, 1);
    RadioButton4 = named(new QRadioButton(QStringLiteral("Server 1"), server), "RadioButton4");
    RadioButton5 = named(new QRadioButton(QStringLiteral("Server 2"), server), "RadioButton5");
    RadioButton6 = named(new QRadioButton(QStringLiteral("Server 3"), server), "RadioButton6");
    // Server 1 is checked at start. The three buttons share a parent, so checking one unchecks the
    // others.
    RadioButton4->setChecked(true);
    for (QRadioButton *r : {RadioButton4, RadioButton5, RadioButton6}) svl->addWidget(r);
    g->addWidget(server, 3, 0);

    auto *bottom = new QHBoxLayout;
    Edit14 = makeEdit(t, "Edit14");
    Edit14->setText(QStringLiteral("3306"));
    bottom->addWidget(labelFor(t, QStringLiteral("Port baze:"), Edit14));
    bottom->addWidget(Edit14);
    Button34 = makeButton(t, "Button34", QStringLiteral("OK / Upisi"));
    bottom->addWidget(Button34);
    // The port row sits at the bottom of row 3, beside the server group.
    g->addLayout(bottom, 3, 1, Qt::AlignBottom);
    g->setColumnStretch(0, 1);
    g->setColumnStretch(1, 1);
    g->setRowStretch(4, 1);
}

// Two read-only name fields on top, the table in the middle taking the spare height, and at the
// bottom the period dates with their send button.
void TZTReplicationForm::buildNaknadnoTab() {
    QWidget *t = TabSheet4;
    auto *g = new QGridLayout(t);
    g->setContentsMargins(4, 4, 4, 4);
    Edit13 = makeEdit(t, "Edit13");
    Edit15 = makeEdit(t, "Edit15");
    for (QLineEdit *e : {Edit13, Edit15}) {
        e->setEnabled(false);
        // Both fields are disabled and read-only, so the user cannot change them.
        e->setReadOnly(true);
        zt::showBeginningWithTip(e);
    }
    g->addWidget(labelFor(t, QStringLiteral("Naziv baze:"), Edit13), 0, 0);
    g->addWidget(Edit13, 0, 1, 1, 3);
    g->addWidget(labelFor(t, QStringLiteral("Naziv firme:"), Edit15), 1, 0);
    g->addWidget(Edit15, 1, 1, 1, 3);
    cxGrid3 = named(new QTableView(t), "cxGrid3");
    cxGrid3->setAccessibleName(QStringLiteral("Naknadno slanje"));
    // Rows are 18 pixels high, like those of the two tables on the rules tab.
    cxGrid3->verticalHeader()->setDefaultSectionSize(18);
    zt::fitColumnsToView(cxGrid3, {0, 1, 0, 0});  // the name takes what the codes leave
    g->addWidget(cxGrid3, 2, 0, 1, 4);
    DateTimePicker2 = named(new QDateEdit(QDate::currentDate(), t), "DateTimePicker2");
    DateTimePicker3 = named(new QDateEdit(QDate::currentDate(), t), "DateTimePicker3");
    // Years have two digits here, against four on the administration tab.
    for (QDateEdit *d : {DateTimePicker2, DateTimePicker3}) serbianDates(d, QStringLiteral("dd.MM.yy"));
    g->addWidget(labelFor(t, QStringLiteral("Period:"), DateTimePicker2), 3, 0);
    // The second date has no label of its own, so its accessible name is set directly; the first
    // date gets "Period" from labelFor.
    DateTimePicker3->setAccessibleName(QStringLiteral("Period do"));
    g->addWidget(DateTimePicker2, 3, 1);
    g->addWidget(DateTimePicker3, 3, 2);
    Button13 = makeButton(t, "Button13", QStringLiteral("OK / Posalji"));
    g->addWidget(Button13, 3, 3);
    // Row 2, the table, takes all spare height.
    g->setRowStretch(2, 1);
}

QList<QCheckBox *> TZTReplicationForm::categoryBoxes() const {
    // The boxes come in the same order as the list in buildPravilaTab, so box i here sits at row i
    // / 4, column i % 4 of the category group.
    return {cxBlagajna, cxServis, cxFinIzv, cxHMS, cxJPLD, cxLD, cxOS, cxPUK, cxRFZO, cxSitInv, cxSRPS};
}
