/*
 * Checks how the address lookups parse an answer, fetch the public address over HTTP, list the
 * machine's own addresses and fill a combo box. The HTTP tests talk to a service on loopback that
 * runs on its own thread, answers in a chosen way and records the requests it got. The lookups
 * find it through the TOLVANE_ECHO_URL environment variable, which is process-wide state: a test
 * sets it after its server is up and it is emptied again when the test ends. The box tests need a
 * running event loop, since the entries arrive through it, so main creates the application before
 * any test runs.
 */
#include "app/AddressDiscovery.h"
#include "support/RawPeer.h"

#include <QApplication>
#include <QComboBox>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace tolvane;

namespace {

// What a failed public lookup yields, and so also the public entry of a filled box when the
// service gives nothing usable.
const QString NoAddress = QStringLiteral("0.0.0.0");

// Content-Length is counted from the body. Extra headers must each bring their own line end, as in
// "Location: /elsewhere\r\n", because the blank line that closes the head follows them directly.
QByteArray httpAnswer(const QByteArray &status, const QByteArray &body, const QByteArray &headers = {})
{
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// A canned HTTP service on 127.0.0.1, on its own thread, that records the request heads it receives.
// A request for /ip gets the behaviour under test; any other path (where a redirect points) gets a
// good answer, so a followed redirect would show.
class EchoServer
{
public:
    enum class Behaviour {
        Answer,  // sends the canned answer and closes
        Silent,  // accepts, reads the request, never answers
        Trickle, // sends the head and then one body byte now and then, without end
        Hangup,  // closes without answering
    };

    EchoServer(Behaviour behaviour, QByteArray answer = {})
        : m_behaviour(behaviour), m_answer(std::move(answer)), m_thread([this] { run(); })
    {
    }

    // Both loops of run look at m_stop, so once a request has been read the join has at most about
    // one accept timeout (50 ms) or one trickle pause (200 ms) to wait for.
    ~EchoServer()
    {
        m_stop = true;
        m_thread.join();
    }

    QString url(const char *path = "/ip") const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_listener.port()).arg(QLatin1String(path));
    }

    // Returns a copy, since the server thread may add a request while the test goes through the
    // list.
    std::vector<QByteArray> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void run()
    {
        // Keeps the silent peers open until the thread ends. Without it a peer would go at the end
        // of its round and the client would see a hangup instead of silence.
        std::vector<RawPeer> held;
        while (!m_stop) {
            // The short timeout lets the loop see m_stop even when nobody connects.
            RawPeer peer = m_listener.accept(50ms);
            if (!peer.isValid())
                continue;
            // The head is read up to its blank line and joined with plain "\n", which is the form
            // the tests compare against.
            QByteArray head;
            for (QByteArray line = peer.receiveLine(); !line.isEmpty(); line = peer.receiveLine())
                head += line + "\n";
            {
                // Recorded before anything is sent, so a test that has its answer also finds the
                // request. The lock ends with this block; held any longer, it would block
                // requests() for as long as a trickle runs.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(head);
            }
            // The space after the path makes the match exact: "GET /ip2 " counts as another path.
            if (!head.startsWith("GET /ip ")) {
                peer.send(httpAnswer("200 OK", "10.9.8.7"));
                continue;
            }
            switch (m_behaviour) {
            case Behaviour::Answer:
                peer.send(m_answer);
                break;
            case Behaviour::Silent:
                held.push_back(std::move(peer));
                break;
            case Behaviour::Trickle:
                peer.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n1.2.3.4");
                // This holds the server's only thread, so no other connection is accepted until
                // the server is stopped.
                while (!m_stop) {
                    peer.send("5");
                    std::this_thread::sleep_for(200ms);
                }
                break;
            case Behaviour::Hangup:
                // The peer goes out of scope at the end of this round, which closes it.
                break;
            }
        }
    }

    const Behaviour m_behaviour;
    const QByteArray m_answer;
    RawListener m_listener;
    mutable std::mutex m_mutex;
    std::vector<QByteArray> m_requests;
    std::atomic<bool> m_stop{false};
    std::thread m_thread; // last: starts once everything above exists
};

// Points the echo URL at a test server for one test; the test main leaves it empty otherwise.
class EchoUrl
{
public:
    explicit EchoUrl(const QString &url) { qputenv("TOLVANE_ECHO_URL", url.toUtf8()); }
    // Emptied, not unset: an unset variable would select the default service.
    ~EchoUrl() { qputenv("TOLVANE_ECHO_URL", ""); }
};

QStringList itemsOf(const QComboBox &box)
{
    QStringList items;
    for (int i = 0; i < box.count(); ++i)
        items << box.itemText(i);
    return items;
}

// --- The answer's body -------------------------------------------------------------------------

struct BodyCase
{
    const char *name;
    QString body;
    QString expected;
};

// Found by GoogleTest through the argument's type, so a failure shows the case's name instead of
// the raw bytes of the struct.
void PrintTo(const BodyCase &c, std::ostream *os)
{
    *os << c.name;
}

class EchoBody : public testing::TestWithParam<BodyCase>
{
};

TEST_P(EchoBody, KeepsTheTextAfterTheFirstColonUpToTheNextTag)
{
    EXPECT_EQ(AddressDiscovery::parseEchoBody(GetParam().body), GetParam().expected);
}

// The lambda makes each name part of its test's name, so names must be unique and hold only
// letters, digits and underscores. Trimming is expected to take the space and the control
// characters below it, while DEL (0x7f) and the no-break space stay.
INSTANTIATE_TEST_SUITE_P(
    Bodies, EchoBody,
    testing::Values(BodyCase{"PlainAddress", "198.51.100.23", "198.51.100.23"},
                    BodyCase{"PlainAddressWithLineEnd", " \t198.51.100.23\r\n", "198.51.100.23"},
                    BodyCase{"HtmlPage",
                             "<html><head><title>Current IP Check</title></head><body>Current IP Address: "
                             "203.0.113.7</body></html>\r\n",
                             "203.0.113.7"},
                    BodyCase{"SeveralColons", "IP: 192.0.2.9, seen: 12:30<br>", "192.0.2.9, seen: 12:30"},
                    BodyCase{"TagBeforeTheColonDoesNotCount", "<b>Address</b>: 192.0.2.1<br>", "192.0.2.1"},
                    BodyCase{"NoColonButATag", "192.0.2.2<br>\n", "192.0.2.2"},
                    BodyCase{"ControlCharactersTrimmed", QStringLiteral("x:\x01\x1f 192.0.2.3\x7f\x0b\x00"),
                             "192.0.2.3\x7f"},
                    BodyCase{"NonBreakingSpaceKept", QStringLiteral(u"x: 192.0.2.4\u00a0"),
                             QStringLiteral(u"192.0.2.4\u00a0")},
                    BodyCase{"NotCheckedToBeAnAddress", "Status: busy", "busy"},
                    BodyCase{"NothingAfterTheColon", "Address:<br>", ""}, BodyCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<BodyCase> &info) { return std::string(info.param.name); });

// --- The public address over HTTP ----------------------------------------------------------------

struct HttpCase
{
    const char *name;
    // Only Server uses behaviour and answer; the other two targets start no server and leave both
    // at their defaults.
    enum { Server, RefusedPort, EmptyUrl } target;
    EchoServer::Behaviour behaviour;
    QByteArray answer;
    QString expected;
};

void PrintTo(const HttpCase &c, std::ostream *os)
{
    *os << c.name;
}

class PublicAddress : public testing::TestWithParam<HttpCase>
{
};

TEST_P(PublicAddress, ComesFromOneGetOrIsNoAddress)
{
    const HttpCase &c = GetParam();
    // Declared before the EchoUrl below, so it is destroyed after it: the variable is emptied
    // before the server it names stops.
    std::optional<EchoServer> server;
    QString url;
    if (c.target == HttpCase::Server) {
        server.emplace(c.behaviour, c.answer);
        url = server->url();
    } else if (c.target == HttpCase::RefusedPort) {
        url = QStringLiteral("http://127.0.0.1:%1/ip").arg(freePort());
    }
    // For EmptyUrl the url is still empty here, so the variable is set to an empty value.
    const EchoUrl echo(url);

    EXPECT_EQ(AddressDiscovery::GetIPAddress(false), c.expected);

    if (server) {
        // A plain GET of the path, never anything else: no redirect followed, no upgrade offered.
        const auto requests = server->requests();
        // Stops the test here, because the loop below would pass on an empty list without having
        // checked anything.
        ASSERT_FALSE(requests.empty());
        for (const QByteArray &head : requests) {
            EXPECT_TRUE(head.startsWith("GET /ip HTTP/1.1\n")) << head.toStdString();
            // The leading "\n" ties the match to the start of a header line, and lower-casing the
            // head finds the header in whatever case it was sent.
            EXPECT_FALSE(head.toLower().contains("\nupgrade:")) << head.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Services, PublicAddress,
    testing::Values(
        HttpCase{"PlainAddressBody", HttpCase::Server, EchoServer::Behaviour::Answer,
                 httpAnswer("200 OK", "198.51.100.23\r\n"), "198.51.100.23"},
        HttpCase{"HtmlPage", HttpCase::Server, EchoServer::Behaviour::Answer,
                 httpAnswer("200 OK", "<html><head><title>Current IP Check</title></head>"
                                      "<body>Current IP Address: 203.0.113.7</body></html>\r\n"),
                 "203.0.113.7"},
        HttpCase{"SeveralColons", HttpCase::Server, EchoServer::Behaviour::Answer,
                 httpAnswer("200 OK", "IP: 192.0.2.9, seen: 12:30<br>"), "192.0.2.9, seen: 12:30"},
        HttpCase{"AnySuccessStatus", HttpCase::Server, EchoServer::Behaviour::Answer,
                 httpAnswer("203 Non-Authoritative Information", "192.0.2.5"), "192.0.2.5"},
        HttpCase{"ChunkedBody", HttpCase::Server, EchoServer::Behaviour::Answer,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "5\r\nIP: 1\r\n9\r\n92.0.2.6<\r\n0\r\n\r\n",
                 "192.0.2.6"},
        HttpCase{"RedirectIsAFailure", HttpCase::Server, EchoServer::Behaviour::Answer,
                 httpAnswer("302 Found", "Moved: 192.0.2.7", "Location: /elsewhere\r\n"), NoAddress},
        HttpCase{"NotFound", HttpCase::Server, EchoServer::Behaviour::Answer,
                 httpAnswer("404 Not Found", "Not Found: 192.0.2.8"), NoAddress},
        HttpCase{"TooLongForAnEchoPage", HttpCase::Server, EchoServer::Behaviour::Answer,
                 httpAnswer("200 OK", QByteArray(AddressDiscovery::MaxBodyBytes + 1, '7')), NoAddress},
        HttpCase{"ClosedWithoutAnswer", HttpCase::Server, EchoServer::Behaviour::Hangup, {}, NoAddress},
        HttpCase{"NeverAnswers", HttpCase::Server, EchoServer::Behaviour::Silent, {}, NoAddress},
        HttpCase{"AnswersWithoutEnd", HttpCase::Server, EchoServer::Behaviour::Trickle, {}, NoAddress},
        HttpCase{"ConnectionRefused", HttpCase::RefusedPort, {}, {}, NoAddress},
        HttpCase{"SettingEmpty", HttpCase::EmptyUrl, {}, {}, NoAddress}),
    [](const testing::TestParamInfo<HttpCase> &info) { return std::string(info.param.name); });

TEST(EchoUrlSetting, UnsetMeansTheDefaultServiceAndEmptyStaysEmpty)
{
    // Only the setting is read here; nothing is requested.
    qunsetenv("TOLVANE_ECHO_URL");
    // Read before the variable is set again, as the two states are compared afterwards.
    const QString unset = AddressDiscovery::echoUrl();
    // This also puts back the empty value that main set, so later tests don't start with the
    // default service.
    qputenv("TOLVANE_ECHO_URL", "");
    EXPECT_EQ(unset, QLatin1String(AddressDiscovery::DefaultEchoUrl));
    EXPECT_EQ(AddressDiscovery::echoUrl(), QString());
}

// --- The local address ---------------------------------------------------------------------------

TEST(LocalAddress, IsAnIPv4AddressOfThisHostsOwnName)
{
    const QString local = AddressDiscovery::GetIPAddress(true);
    QHostAddress parsed;
    ASSERT_TRUE(parsed.setAddress(local)) << local.toStdString();
    EXPECT_EQ(parsed.protocol(), QAbstractSocket::IPv4Protocol);
    EXPECT_EQ(parsed.toString(), local); // plain dotted decimal

    // A second lookup of the host's name gives the list to compare with, so the test needs no
    // fixed address.
    const QList<QHostAddress> known = QHostInfo::fromName(QHostInfo::localHostName()).addresses();
    EXPECT_TRUE(known.contains(parsed)) << local.toStdString();
}

// The expected list is built here from the interfaces: link-local addresses are gathered apart and
// appended, each group in the order the system lists it, and the comparison covers the order too.
TEST(Ipv6Addresses, AreThisMachinesOwnWithLinkLocalOnesLast)
{
    const QStringList six = AddressDiscovery::ipv6Addresses();
    QStringList expected;
    QStringList expectedLinkLocal;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() != QAbstractSocket::IPv6Protocol || address.isLoopback() ||
            address.toIPv4Address() != 0)
            continue;
        (address.isLinkLocal() ? expectedLinkLocal : expected) << address.toString();
    }
    expected += expectedLinkLocal;
    // Keeps the first of equal texts, so an address found on two interfaces is expected once, at
    // its earlier place.
    expected.removeDuplicates();
    EXPECT_EQ(six, expected);
    for (const QString &text : six) {
        QHostAddress parsed;
        EXPECT_TRUE(parsed.setAddress(text)) << text.toStdString();
        // A link-local address means something only together with its interface, so its text must
        // carry the scope, as in fe80::1%eth0, and no other address may have one.
        EXPECT_EQ(parsed.isLinkLocal(), text.contains(QLatin1Char('%'))) << text.toStdString();
    }
}

// --- Filling a box -------------------------------------------------------------------------------

class Fill : public testing::Test
{
protected:
    // Editable, because setEditText has an effect only on a box with a line edit.
    Fill() { box.setEditable(true); }

    // Runs the event loop while it waits, which the entries need in order to arrive. The count
    // must match exactly: with three IPv6 addresses it waits for 5 entries.
    bool waitForEntries(QComboBox &b, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return b.count() == 2 + six.size(); }, timeoutMs);
    }
    // What a box holds once both lookups are in: the IPv4 entries, then the machine's IPv6 addresses.
    QStringList entries(const QString &publicAddress) const { return QStringList({local, publicAddress}) + six; }

    // Looked up afresh for each test, before the box is filled, to have values to compare its
    // entries with.
    const QString local = AddressDiscovery::GetIPAddress(true);
    const QStringList six = AddressDiscovery::ipv6Addresses();
    QComboBox box;
};

TEST_F(Fill, EachBoxGetsLocalThenPublicFromItsOwnLookups)
{
    EchoServer server(EchoServer::Behaviour::Answer, httpAnswer("200 OK", "198.51.100.23"));
    const EchoUrl echo(server.url());
    QComboBox other;
    other.setEditable(true);
    // Old entries, to show that a fill clears what the box held.
    box.addItems({QStringLiteral("old one"), QStringLiteral("old two")});

    AddressDiscovery::fill(&box);
    AddressDiscovery::fill(&other);
    EXPECT_EQ(box.count(), 0); // emptied at once; the entries come through the event loop

    for (QComboBox *b : {&box, &other}) {
        ASSERT_TRUE(waitForEntries(*b));
        EXPECT_EQ(itemsOf(*b), entries(QStringLiteral("198.51.100.23")));
        EXPECT_EQ(b->currentIndex(), 0);
        EXPECT_EQ(b->currentText(), local);
    }
    // One request for each fill: the two boxes don't share a lookup.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Fill, ReturnsAtOnceWhileTheServiceNeverAnswers)
{
    EchoServer server(EchoServer::Behaviour::Silent);
    const EchoUrl echo(server.url());

    AddressDiscovery::fill(&box);
    // Had fill waited for the service, the entries would be here already.
    EXPECT_EQ(box.count(), 0);

    // The public entry comes only once the lookup has given up on the silent service, so the wait
    // is a multiple of the request's own timeout.
    ASSERT_TRUE(waitForEntries(box, 3 * AddressDiscovery::RequestTimeoutMs));
    EXPECT_EQ(itemsOf(box), entries(NoAddress));
    EXPECT_EQ(box.currentIndex(), 0);
}

TEST_F(Fill, KeepsTextTypedBeforeTheEntriesArrive)
{
    EchoServer server(EchoServer::Behaviour::Answer, httpAnswer("200 OK", "198.51.100.23"));
    const EchoUrl echo(server.url());

    AddressDiscovery::fill(&box);
    // Typed after fill, which has already emptied the box, and before the event loop has run, so
    // no entry can have arrived yet.
    box.setEditText(QStringLiteral("10.1.2.3"));

    ASSERT_TRUE(waitForEntries(box));
    EXPECT_EQ(itemsOf(box), entries(QStringLiteral("198.51.100.23")));
    // The first entry is current while the line edit keeps the typed text; for an editable box
    // currentText gives the latter.
    EXPECT_EQ(box.currentIndex(), 0);
    EXPECT_EQ(box.currentText(), QStringLiteral("10.1.2.3"));
}

TEST_F(Fill, ALaterFillReplacesAnEarlierOne)
{
    EchoServer server(EchoServer::Behaviour::Answer, httpAnswer("200 OK", "198.51.100.23"));
    const EchoUrl echo(server.url());

    AddressDiscovery::fill(&box);
    AddressDiscovery::fill(&box);

    ASSERT_TRUE(waitForEntries(box));
    // Both requests must have reached the server before the pause below. Otherwise the earlier
    // fill's result might simply not have come yet, and the check after it would prove nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 2; }));
    QTest::qWait(500); // room for the earlier fill's results, which must not land
    EXPECT_EQ(itemsOf(box), entries(QStringLiteral("198.51.100.23")));
}

TEST_F(Fill, ABoxGoneBeforeTheEntriesIsLeftAlone)
{
    EchoServer server(EchoServer::Behaviour::Answer, httpAnswer("200 OK", "198.51.100.23"));
    const EchoUrl echo(server.url());

    // On the heap, so that it can be deleted while its lookup is still under way.
    auto *gone = new QComboBox;
    AddressDiscovery::fill(gone);
    delete gone;

    // Shows that the request does go out after the box is gone, so there is a result that could
    // reach it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }));
    QTest::qWait(500); // the results arrive for a box that no longer exists
}

// The listener is static, so it is destroyed only after main has returned and its QApplication is
// gone; until then the connection stays open and unanswered.
TEST_F(Fill, TheProgramCanEndWhileTheServiceIsStillSilent)
{
    // Accepts connections (the kernel does) and never answers, until after the application is gone.
    static RawListener silent;
    const EchoUrl echo(QStringLiteral("http://127.0.0.1:%1/ip").arg(silent.port()));

    AddressDiscovery::fill(&box);
    // Only the public entry is missing: with two IPv6 addresses the box holds 3 entries here and
    // would hold 4 in the end. The local ones don't wait for the service.
    ASSERT_TRUE(QTest::qWaitFor([&] { return box.count() == 1 + six.size(); }));
    EXPECT_EQ(itemsOf(box), QStringList(local) + six);
    // The application object goes away after this test with the request still waiting: the lookup
    // is stopped then, and the process ends without a crash or a wait.
}

} // namespace

int main(int argc, char **argv)
{
    // Never the real echo service: a test names its own loopback server or nothing at all.
    qputenv("TOLVANE_ECHO_URL", "");
    // A platform chosen from outside is kept; offscreen lets the widgets work without a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt takes its own options out of argc and argv first, and GoogleTest then reads what is left.
    // The object lives until the tests have returned, as the widgets and the event loop need it.
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
