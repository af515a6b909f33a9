// What a user without root learns of accounts and printers: a lock state that cannot be read is
// unknown (Null), never "enabled"; the printers are those the print scheduler knows at this
// moment, with what its own file adds when it can be read.

#include "sources/linux/gather.h"
#include "sources/linux/local.h"
#include "sources/linux/parsers.h"
#include "sources/linux/source.h"
#include "sources/linux/stream.h"
#include "support/server_fixture.h"
#include "wmi/snapshot.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <unistd.h>

namespace qelto::test {
namespace {

using wmi::lnx::Gathered;

QString text(const wmi::Variant& v) {
    if (v.isNull()) return QStringLiteral("null");
    if (v.type() == wmi::Variant::Type::Bool)
        return v.boolValue() ? QStringLiteral("true") : QStringLiteral("false");
    return v.textValue();
}

// "a|b;c|d": the properties of each instance of a class, in order.
std::string rows(const wmi::InstanceStore& store, const char* cls, const QStringList& props) {
    QStringList out;
    if (const wmi::ClassData* c = store.findClass(QString::fromLatin1(cls)))
        for (const auto& i : c->items) {
            QStringList row;
            for (const QString& p : props) {
                const wmi::Property* found = i->find(p);
                row << (found ? text(found->value) : QStringLiteral("(missing)"));
            }
            out << row.join(u'|');
        }
    return out.join(u';').toStdString();
}

const QStringList kAccount{QStringLiteral("Name"), QStringLiteral("Disabled")};
const QStringList kPrinter{QStringLiteral("Name"), QStringLiteral("PortName"),
                           QStringLiteral("Shared")};

TEST(LockState, WhatCannotBeReadIsUnknownAndTheDumpSaysSo) {
    enum class Shadow { Readable, Unreadable, Absent };
    const struct {
        const char* name;
        Shadow shadow;
        const char* accounts;
    } cases[] = {
        // li's account expired on day 1; guest has no line in the database.
        {"root reads the database", Shadow::Readable, "root|true;zhang|false;li|true;guest|null"},
        {"a user cannot read it", Shadow::Unreadable, "root|null;zhang|null;li|null;guest|null"},
        {"there is none", Shadow::Absent, "root|null;zhang|null;li|null;guest|null"},
    };
    for (const auto& c : cases) {
        Gathered g;
        g.addProbe(QStringLiteral("clock"), "1700000000 0 0\n");
        g.addFile(QStringLiteral("/etc/passwd"),
                  "root:x:0:0::/root:/bin/sh\nzhang:x:1000:1000::/home/zhang:/bin/sh\n"
                  "li:x:1001:1001::/home/li:/bin/sh\nguest:x:1002:1002::/:/bin/sh\n");
        if (c.shadow == Shadow::Readable)
            g.addFile(QStringLiteral("/etc/shadow"),
                      wmi::lnx::lockStates("root:!$6$a$b:19000::::::\nzhang:$6$c$d:19000::::::\n"
                                           "li:$6$e$f:19000:::::1:\n"));
        if (c.shadow == Shadow::Unreadable) g.addError(QStringLiteral("/etc/shadow"), EACCES);
        const auto store = wmi::lnx::buildStore(g);
        EXPECT_EQ(rows(*store, "Win32_UserAccount", kAccount), c.accounts) << c.name;
        // The dump tells the unknown state from an enabled account.
        const QByteArray dump = wmi::writeSnapshot(*store);
        EXPECT_EQ(dump.contains("\"Disabled\": false"), c.shadow == Shadow::Readable) << c.name;
        EXPECT_EQ(dump.count("\"Disabled\": null"), c.shadow == Shadow::Readable ? 1 : 4) << c.name;
    }
}

TEST(Printers, TheSchedulersQueuesWithWhatItsFilesAdd) {
    const QByteArray conf =
        "<DefaultPrinter Office>\nDeviceURI ipp://scan:secret@printer.lan/ipp/print\n"
        "Shared Yes\n</DefaultPrinter>\n<Printer Gone>\nDeviceURI lpd://old/q\nShared No\n"
        "</Printer>\n";
    const QByteArray printcap = "Office|Office printer:rm=pc:rp=Office:\nGone:rm=pc:rp=Gone:\n";
    const QByteArray scheduler =
        "device for New: usb://Zebra/GK420d?serial=1\ndevice for Office: ipp://printer.lan/ipp/"
        "print\n";
    const struct {
        const char* name;
        bool root;  // reads printers.conf
        std::optional<QByteArray> probe;
        const char* printers;
    } cases[] = {
        {"a user, no scheduler: the printcap", false, std::nullopt,
         "Office|null|null;Gone|null|null"},
        {"a user, the scheduler knows nothing (or no lpstat)", false, QByteArray(),
         "Office|null|null;Gone|null|null"},
        // Gone was deleted and New added since the files were written.
        {"a user right after a change: the scheduler's queues", false, scheduler,
         "New|usb://Zebra/GK420d?serial=1|null;Office|ipp://printer.lan/ipp/print|null"},
        {"root right after a change: the file adds what it knows", true, scheduler,
         "New|usb://Zebra/GK420d?serial=1|null;Office|ipp://printer.lan/ipp/print|true"},
        {"root, no scheduler: the file, without the password of a device", true, std::nullopt,
         "Office|ipp://printer.lan/ipp/print|true;Gone|lpd://old/q|false"},
    };
    for (const auto& c : cases) {
        Gathered g;
        if (c.root)
            g.addFile(QStringLiteral("/etc/cups/printers.conf"), conf);
        else
            g.addError(QStringLiteral("/etc/cups/printers.conf"), EACCES);
        g.addFile(QStringLiteral("/run/cups/printcap"), printcap);
        if (c.probe) g.addProbe(QStringLiteral("printers"), *c.probe);
        const auto store = wmi::lnx::buildStore(g);
        EXPECT_EQ(rows(*store, "Win32_Printer", kPrinter), c.printers) << c.name;
        EXPECT_FALSE(wmi::writeSnapshot(*store).contains("secret")) << c.name;
    }
}

TEST(Printers, QueueListsAndDeviceUris) {
    QStringList queues;
    for (const auto& q : wmi::lnx::parseLpstatDevices(
             "device for A: ipp://h/a\ndevice for A/draft: ipp://h/a\nlpstat: noise\n"
             "device for B:\ndevice for A: ipp://h/again\ndevice for C:D: socket://h:9100\n"))
        queues << q.name + u'=' + q.deviceUri;
    EXPECT_EQ(queues.join(u' ').toStdString(), "A=ipp://h/a B= C:D=socket://h:9100");

    const struct {
        const char *uri, *shown;
    } uris[] = {
        {"ipp://user:secret@host/q", "ipp://host/q"},
        {"ipp://user@host:631/q", "ipp://host:631/q"},
        {"lpd://u:p@host?x=a@b", "lpd://host?x=a@b"},
        {"smb://WORKGROUP/user:pa%40ss@srv/share", "smb://WORKGROUP/srv/share"},
        {"ipp://host/printers/a@b", "ipp://host/printers/a@b"},
        {"usb://HP/LaserJet?serial=1", "usb://HP/LaserJet?serial=1"},
        {"cups-pdf:/", "cups-pdf:/"},
    };
    for (const auto& u : uris)
        EXPECT_EQ(wmi::lnx::withoutCredentials(QString::fromLatin1(u.uri)).toStdString(), u.shown);
}

// The recorded laptop was gathered by a user: no password database, no printers.conf, and a
// queue the scheduler knew before its printcap did. The desktop was gathered by root.
TEST(RecordedMachine, AUsersGatheringAgainstRoots) {
    const QString machines = QStringLiteral(QELTO_TEST_DATA "/machines/");
    const auto laptop = wmi::lnx::scanLocal(machines + QStringLiteral("laptop"));
    EXPECT_EQ(rows(*laptop, "Win32_UserAccount", kAccount), "root|null;zhang|null");
    EXPECT_EQ(rows(*laptop, "Win32_Printer", kPrinter),
              "Label_Zebra|usb://Zebra%20Technologies/ZTC%20GK420d?serial=28J1|null;"
              "Office_HP|ipp://192.168.1.40/ipp/print|null");
    const auto desktop = wmi::lnx::scanLocal(machines + QStringLiteral("desktop"));
    EXPECT_EQ(rows(*desktop, "Win32_UserAccount", kAccount), "root|true;li|false;guest|true");
}

// -- a private print scheduler on a socket of its own ------------------------------------------

// tests/sources/linux/test_cupsd.sh: root only, since the scheduler runs as lp.
class Scheduler : public ServerFixture {
  public:
    Scheduler() : ServerFixture(QStringLiteral("tests/sources/linux/test_cupsd.sh")) {
        if (!requireRoot(QStringLiteral("a private print scheduler"))) return;
        for (const char* tool : {"cupsd", "lpadmin", "lpstat", "runuser"})
            if (!requireProgram(QLatin1String(tool))) return;
        if (start({QStringLiteral("start"), dir}, {QStringLiteral("stop"), dir}))
            requireEnv({"SOCKET"});
    }
    QString socket() const { return value("SOCKET"); }

    // A command's standard output with the scheduler as its server, as `user` when given.
    QByteArray run(const QStringList& line, const QString& user = {},
                   const QByteArray& input = {}) {
        QStringList argv{QStringLiteral("env"), QStringLiteral("LC_ALL=C"),
                         QStringLiteral("CUPS_SERVER=") + socket()};
        argv += line;
        if (!user.isEmpty())
            argv = QStringList{QStringLiteral("-u"), user, QStringLiteral("--")} + argv;
        QProcess p;
        p.start(user.isEmpty() ? argv.takeFirst() : QStringLiteral("runuser"), argv);
        p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000)) << line.join(u' ').toStdString();
        return p.readAllStandardOutput();
    }
};

TEST(LiveScheduler, AQueueIsSeenByEveryoneTheMomentItIsAdded) {
    Scheduler s;
    QELTO_SKIP_UNLESS_UP(s);
    // The device is only named: nothing is printed, so nothing is sent to it.
    s.run({QStringLiteral("lpadmin"), QStringLiteral("-p"), QStringLiteral("Added_Now"),
           QStringLiteral("-v"), QStringLiteral("ipp://127.0.0.2/ipp/print"),
           QStringLiteral("-E")});
    const QByteArray lpstat = s.run({QStringLiteral("lpstat"), QStringLiteral("-v")});
    ASSERT_EQ(lpstat.toStdString(), "device for Added_Now: ipp://127.0.0.2/ipp/print\n");

    // This machine's gatherer, in a thread of its own so that the client library reads the
    // server afresh.
    wmi::lnx::GatherPlan plan;
    plan.probes = QStringList{QStringLiteral("printers")};
    qputenv("CUPS_SERVER", QFile::encodeName(s.socket()));
    Gathered local;
    std::thread([&] { local = wmi::lnx::gatherLocal(plan); }).join();
    qunsetenv("CUPS_SERVER");
    EXPECT_EQ(local.probe(QStringLiteral("printers")).value_or("(none)").toStdString(),
              lpstat.toStdString());

    // The remote script as a user without root (and without sudo).
    const QByteArray boundary = wmi::lnx::newBoundary();
    const QByteArray stream =
        s.run({QStringLiteral("sh"), QStringLiteral("-s")}, QStringLiteral("nobody"),
              wmi::lnx::remoteScript(wmi::lnx::linuxPlan(), boundary, false));
    const Gathered remote = wmi::lnx::decodeGathered(stream, boundary);
    ASSERT_TRUE(remote.probe(QStringLiteral("uid")));
    EXPECT_NE(*remote.probe(QStringLiteral("uid")), "0\n");
    const auto store = wmi::lnx::buildStore(remote);
    EXPECT_EQ(rows(*store, "Win32_Printer", kPrinter), "Added_Now|ipp://127.0.0.2/ipp/print|null");
    if (QFile::exists(QStringLiteral("/etc/shadow"))) {
        EXPECT_TRUE(remote.unreadable(QStringLiteral("/etc/shadow")));
        for (const QString& row :
             QString::fromStdString(rows(*store, "Win32_UserAccount", kAccount))
                 .split(u';', Qt::SkipEmptyParts))
            EXPECT_TRUE(row.endsWith(u"|null")) << row.toStdString();
    }
}

}  // namespace
}  // namespace qelto::test
