#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// Parsers of the text (and small binary) files the Linux source reads. Each takes the bytes of
// one file and never touches the machine; malformed input gives fewer or emptier results.
namespace qelto::wmi::lnx {

// /proc/cpuinfo: one block of "key : value" lines per logical processor.
using CpuBlock = QHash<QString, QString>;
std::vector<CpuBlock> parseCpuinfo(const QByteArray& text);

// /proc/meminfo: "MemTotal:  24683772 kB" -> MemTotal = 24683772 (the number as written).
QHash<QString, quint64> parseMeminfo(const QByteArray& text);

// The titles of the entries of a GRUB menu (grub.cfg): every menuentry, those inside submenus
// included, in order. Quoting as GRUB's: '…' literal, "…" with backslash escapes, and words
// joined without blanks; '\'' puts an apostrophe into a single-quoted title.
QStringList parseGrubMenu(const QByteArray& text);

// The "title" of a boot loader entry file (/boot/loader/entries/*.conf); empty when none.
QString parseLoaderEntryTitle(const QByteArray& text);

// One DHCP lease as the clients keep it.
struct Lease {
    QString interface;           // empty when the file does not say (networkd: known from its name)
    QString address;             // the leased IPv4 address
    QString server;              // the DHCP server identifier
    QString domain;              // the domain name option
    QStringList netbiosServers;  // option 44
};
// dhclient lease files: the last complete "lease { … }" block per interface, in order of
// appearance of the interfaces.
std::vector<Lease> parseDhclientLeases(const QByteArray& text);
// systemd-networkd (/run/systemd/netif/leases/<ifindex>) and NetworkManager's internal client
// (/var/lib/NetworkManager/*.lease): KEY=value lines.
Lease parseKeyValueLease(const QByteArray& text);
// dhcpcd (/var/lib/dhcpcd/<interface>.lease): the DHCP reply message itself.
std::optional<Lease> parseDhcpMessage(const QByteArray& bytes);

// /proc/bus/input/devices: one block per input device.
struct InputDevice {
    quint16 bus = 0, vendor = 0, product = 0;
    QString name;
    QString sysfs;  // "/devices/…/input/input3"
    QStringList handlers;
    QHash<QString, QList<quint64>> bitmaps;  // "KEY", "REL", "ABS", "EV"… words, lowest first

    bool hasHandler(QStringView prefix) const;
    bool bit(const QString& bitmap, int index) const;
};
// `wordBits` is the width of the kernel's long (64, or 32 on 32-bit kernels).
std::vector<InputDevice> parseInputDevices(const QByteArray& text, int wordBits = 64);

// /etc/passwd entries.
struct Account {
    QString name;
    qint64 uid = -1;
};
std::vector<Account> parsePasswd(const QByteArray& text);
// /etc/shadow: name -> locked. An account is locked when its password field starts with '!' or
// '*' or its expiry day (field 8) has passed `today` (days since 1970).
QHash<QString, bool> parseShadowLocked(const QByteArray& text, qint64 today);

// An ini-style file (smb.conf): sections in order with their keys (lower case, blanks
// squeezed) and values. Keys before any section are in a section named "".
struct IniSection {
    QString name;
    QHash<QString, QString> values;
};
std::vector<IniSection> parseIni(const QByteArray& text);

// /etc/cups/printers.conf.
struct PrinterEntry {
    QString name;
    QString deviceUri;
    bool shared = false;
    bool isDefault = false;
};
std::vector<PrinterEntry> parsePrintersConf(const QByteArray& text);
// /etc/printcap as CUPS writes it: the queue names.
QStringList parsePrintcapNames(const QByteArray& text);
// The print queues as `lpstat -v` lists them ("device for <queue>: <device URI>"), in order.
// Instances ("<queue>/<instance>") are no queues and are left out.
struct QueueDevice {
    QString name;
    QString deviceUri;
};
std::vector<QueueDevice> parseLpstatDevices(const QByteArray& text);
// A device URI without the user and password it may carry ("ipp://user:secret@host/q" gives
// "ipp://host/q"), as the scheduler shows it to its clients.
QString withoutCredentials(const QString& uri);

// /proc/self/mountinfo.
struct Mount {
    QString source, mountPoint, fsType;
};
std::vector<Mount> parseMountinfo(const QByteArray& text);

// utmp records of logged-in users (type USER_PROCESS): terminal line and user.
struct Login {
    QString line, user;
};
std::vector<Login> parseUtmp(const QByteArray& bytes);

// /proc/net/route (IPv4) and /proc/net/ipv6_route: the gateways of default routes per interface.
QHash<QString, QStringList> parseDefaultGateways(const QByteArray& route, const QByteArray& route6);

// The "listening" probe ("tcp <port>" lines): the listening TCP ports.
QList<int> parseListeningPorts(const QByteArray& text);

// The "addresses" probe: interface -> (address, prefix length) for IPv4 and for IPv6.
struct Address {
    bool v6 = false;
    QString address;
    int prefix = 0;
};
QHash<QString, QList<Address>> parseAddresses(const QByteArray& text);

// /etc/exports: the exported paths.
QStringList parseExports(const QByteArray& text);

}  // namespace qelto::wmi::lnx
