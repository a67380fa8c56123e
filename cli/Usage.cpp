/*
 * Holds the words of the command line as data and renders them two ways, as terminal help and as a
 * man page in roff. commands() describes each command by its arguments, paragraphs, options and
 * typed lines; helpText() and manPage() walk the same lists, so a changed option text reaches
 * both. option() turns the same entry into what Qt's parser takes. Nothing here acts on an option:
 * the defaults, limits and statuses in the texts are prose and have to be kept in step with the
 * code that applies them. A few helpers word short messages for one line of output.
 */
#include "cli/Usage.h"

#include "protocol/LogText.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "session/ChatLine.h"

namespace tolvane::cli {

// The entry as QCommandLineParser takes it. The names go in without dashes, as Qt expects them,
// which is why synopsis() adds the dashes itself. The repeatable flag is not passed on: here it
// only shapes the printed forms. No default value is set either, so a default named in a
// description has to be applied by whoever reads the option.
QCommandLineOption OptionText::option() const
{
    // The value name decides how the option is parsed: with one, Qt expects a value after the
    // option; without one it is a switch. An entry whose value name is left empty by mistake would
    // turn its value into a positional argument.
    return valueName.isEmpty() ? QCommandLineOption(names, description)
                               : QCommandLineOption(names, description, valueName);
}

// The option as a reader would type it, with all its names, then its value once, then "..." when
// it may be repeated. The help entry gives "-h, --help", a plain value gives "--port N" and a
// repeatable one "--deny ADDR[/BITS]...".
QString OptionText::synopsis() const
{
    QStringList forms;
    // The length of the name alone picks the dash: one letter gets "-", anything longer "--". The
    // names keep the order of the entry, so the short one has to be listed first to be printed
    // first.
    for (const QString &name : names)
        forms << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    QString text = forms.join(QStringLiteral(", "));
    // The value follows the last name only and stands for all of them, so an option with two names
    // would read "-x, --xyz VALUE".
    if (!valueName.isEmpty())
        text += QLatin1Char(' ') + valueName;
    // commandSynopsis() takes these dots out again to put them behind its closing bracket, so the
    // two have to use the same three characters.
    if (repeatable)
        text += QStringLiteral("...");
    return text;
}

// Says why a line can't go out as chat, or returns an empty string when it can; a caller tells the
// two apart by whether the text is empty.
QString chatLineFaultText(const QString &line)
{
    // There is no default case, so a compiler that checks enum switches can point out a fault
    // added later without a text here. Until it has one, such a fault would fall through to the
    // empty string and read as no fault.
    switch (chatLineFault(line)) {
    case ChatLineFault::None:
        break;
    case ChatLineFault::TooLong:
        // The size reported is that of the encoded line, not the number of characters in the
        // QString, since the two differ as soon as the text is not plain ASCII.
        return logtext::lineTooLong(wire::encode(line).size());
    case ChatLineFault::LineBreak:
        return QStringLiteral("not sent: a chat line can't hold CR or NUL");
    }
    return QString();
}

QString noSuchFile(const QString &path)
{
    // The path goes through visibleLine() before it joins the message. arg() runs only once, so a
    // "%1" that happens to be part of the file name is left as it is and not filled in again.
    return QStringLiteral("cannot send %1: no such file").arg(visibleLine(path));
}

// Folds a text of several lines into one, for output where each message has to stay on its own
// line. "Cannot open\n\n  the   file \n" becomes "Cannot open: the file". A text of nothing but
// white space gives an empty string.
QString oneLine(const QString &text)
{
    QStringList parts;
    // Blank lines are dropped before the join, or they would leave a bare ": " behind.
    // simplified() also turns tabs and runs of spaces within a line into one space and takes off a
    // CR at its end, so CRLF text comes out the same as LF text.
    for (const QString &part : text.split(QLatin1Char('\n')))
        if (!part.trimmed().isEmpty())
            parts << part.simplified();
    return parts.join(QStringLiteral(": "));
}

// The name put in front of each command in the synopses, headings and version line. The
// descriptions and the fixed parts of manPage() spell the same name out, so changing it here alone
// would leave the texts at odds.
QString programName()
{
    return QStringLiteral("Marlet");
}

QString versionText()
{
    // TOLVANE_VERSION has to be a string literal, quotes included: QStringLiteral puts a u prefix
    // on it at compile time, so a bare number or a variable would not build. manPage() relies on
    // the same.
    return programName() + QStringLiteral(" (Tolvane) ") + QStringLiteral(TOLVANE_VERSION);
}

// The options that belong to no command. Both outputs list them once, ahead of the commands.
// commandSynopsis() doesn't see them, so the usage line in helpText() and the synopsis in
// manPage() name them by hand, and an option added here has to be added there too.
QList<OptionText> generalOptions()
{
    // Each entry gives the names, the value name, the description and, where it may be repeated,
    // true. The empty braces in second place mean no value, which makes both of these plain
    // switches.
    return {
        {{QStringLiteral("h"), QStringLiteral("help")}, {}, QStringLiteral("Show this help and exit.")},
        {{QStringLiteral("v"), QStringLiteral("version")}, {}, QStringLiteral("Show the version and exit.")},
    };
}

namespace {

// The options of raw mode, which both serve and connect take.
QList<OptionText> rawOptions()
{
    // One list serves two commands, so each text has to hold for both; where they differ, as for
    // --messages, it says what each does. The doubled backslashes are C++ escapes: the reader sees
    // \r or \xHH, and roff() escapes them once more for the man page. None of these entries is
    // marked repeatable.
    return {
        {{QStringLiteral("raw")},
         {},
         QStringLiteral(
             "Speak raw bytes instead of the protocol: what is typed goes out as it is, with nothing "
             "put in front and no conversion; what comes in is only shown and counted, never read as "
             "a command, a name or a size, and has no line limit. Standard output then carries the "
             "traffic alone and every status line goes to standard error. Plain or with --tls.")},
        {{QStringLiteral("escapes")},
         {},
         QStringLiteral(
             "With --raw: read each line of standard input with escapes: \\r \\n \\t \\\\ \\0 "
             "and \\xHH (two hex digits) for those bytes, every other character in the --encoding. A "
             "malformed line, or one of more than 16 MiB, is refused with a line on standard error "
             "saying where, and nothing of it is sent; the lines after it go on.")},
        {{QStringLiteral("eol")},
         QStringLiteral("none|lf|crlf"),
         QStringLiteral(
             "With --raw: standard input is read as lines, each sent with this ending (default lf; "
             "without it, --escapes, --encoding or --repeat the input goes byte for byte).")},
        {{QStringLiteral("hex")},
         {},
         QStringLiteral(
             "With --raw: print the traffic as a hex dump instead of the bytes that arrive as they "
             "are: for each entry a head line (time, 받음 or 보냄, the peer's address, the size), then "
             "one line of offset, 16 bytes in hex and the same as text per 16 bytes. Bytes that come "
             "together are one entry until a pause of 50 ms or 64 KiB. A --dump is written in hex "
             "too.")},
        {{QStringLiteral("text")},
         {},
         QStringLiteral("With --raw: print the traffic as entries like --hex, the bytes as text in the "
                        "--encoding with escapes (\\r \\t \\0 \\xHH) for what does not print, and a line "
                        "break after each \\n.")},
        {{QStringLiteral("encoding")},
         QStringLiteral("utf8|cp949|latin1"),
         QStringLiteral(
             "With --raw: the encoding of text typed (with --escapes, or when not UTF-8, each line "
             "turned from UTF-8 into it) and of text shown by --text and a text --dump (default "
             "utf8).")},
        {{QStringLiteral("repeat")},
         QStringLiteral("N"),
         QStringLiteral(
             "With --raw: send each line of standard input N times, every --interval; 0 repeats it "
             "until the next line, the end of input or a stop. The next line waits for the repeats "
             "of the one before.")},
        {{QStringLiteral("interval")},
         QStringLiteral("MS"),
         QStringLiteral("With --repeat: milliseconds from one send of a line to the next (1 or more, default "
                        "1000).")},
        {{QStringLiteral("messages")},
         QStringLiteral("FILE"),
         QStringLiteral("With --raw: send the messages of FILE in order, each after its delay: connect once "
                        "connected, then it goes on with standard input; serve to each peer once it has "
                        "connected. A file that can't be read or has a bad line is refused before anything "
                        "starts, with the line's number (status 2).")},
        {{QStringLiteral("rules")},
         QStringLiteral("FILE"),
         QStringLiteral(
             "With --raw: answer by the rules of FILE: when the bytes received on a connection contain "
             "a text, match a regular expression or contain hex bytes, send the rule's answer, at once "
             "or after its delay; matched on the stream as it arrives, also across the edges of "
             "reads. A rule that matches its own answer sends at most once per delay. A file that "
             "can't be read or has a bad rule is refused before anything starts, with the rule's "
             "line number (status 2).")},
        {{QStringLiteral("capture")},
         QStringLiteral("FILE"),
         QStringLiteral(
             "With --raw: write the traffic to FILE as it happens, as a pcap capture that Wireshark "
             "and tshark open: each connection a TCP stream between its real addresses and ports, so "
             "`tshark -r FILE -qz follow,tcp,raw,0` prints exactly the bytes that went each way. A "
             "TLS connection is captured as the plain bytes inside it. A capture still being written "
             "opens as far as it goes.")},
        {{QStringLiteral("dump")},
         QStringLiteral("FILE"),
         QStringLiteral(
             "With --raw: write the traffic to FILE as it happens, as --text prints it (with --hex as "
             "a hex dump), both directions.")},
    };
}

// The forms of the files that --rules and --messages read.
QStringList rawFileParagraphs()
{
    // commands() adds these two paragraphs to connect only, at the very end, so the file forms are
    // explained once although serve takes --rules and --messages too. The tabs are spelled <TAB>
    // because a real one would look like spaces in the terminal. Each string is one paragraph,
    // however long.
    return {
        QStringLiteral(
            "A rules file (--rules) holds one rule a line, its fields separated by TAB: the match "
            "(contains, regex or hex), the pattern (escaped text for contains, a regular expression "
            "over the bytes read as Latin-1 for regex, hex bytes for hex), the answer (escaped text, "
            "or hex: followed by hex bytes) and, optionally, a delay in milliseconds before it goes. "
            "Empty lines and lines beginning with # are skipped. For example \"contains<TAB>PING\\r\\n"
            "<TAB>+PONG\\r\\n\" or \"regex<TAB>^GET <TAB>HTTP/1.0 200 OK\\r\\n\\r\\nhi<TAB>100\"."),
        QStringLiteral(
            "A messages file (--messages) holds one message a line, four fields separated by TAB: a "
            "name, text or hex, the delay in milliseconds before it, and the content (escaped text or "
            "hex bytes). Empty lines and lines beginning with # are skipped. For example "
            "\"hello<TAB>text<TAB>0<TAB>HELLO\\r\\n\" then \"ping<TAB>hex<TAB>500<TAB>50 49 4e 47 0a\"."),
    };
}

} // namespace

// Builds the whole description anew on each call and returns it by value, so a caller may keep or
// change its copy. A call costs a good many string and list constructions; command() therefore
// keeps one result, while helpText() and manPage(), which print the lot, simply call it.
QList<CommandText> commands()
{
    // Shared by serve and connect, so that the option has the same name and wording in both.
    // browse, forget and senders don't list it.
    const OptionText timestamps{
        {QStringLiteral("timestamps")},
        {},
        QStringLiteral("Put the local time (ISO 8601) in front of every line printed.")};
    // serve takes no arguments, so that field stays empty, and its synopsis goes straight from the
    // name to the options.
    CommandText serve;
    serve.name = QStringLiteral("serve");
    serve.summary = QStringLiteral("Run the server of the Server tab without a window.");
    // Each string is one paragraph: wrapped() breaks it for the terminal and roff lets man fill
    // it, so no line breaks belong in it. The compiler joins neighbouring literals with nothing
    // between them, so a piece has to end in a space wherever the next one starts a new word.
    serve.paragraphs = {
        QStringLiteral(
            "Listens on every local address, IPv4 and IPv6 on one port, relays chat lines, stores "
            "uploads in the download folder and serves files that peers ask for from inside it. Every "
            "line the window would log is printed on standard output: peers coming (\"ADDRESS 연결됨\"), "
            "leaving (\"ADDRESS "
            "끊김\") and refused (\"ADDRESS 연결 거부 - REASON\"), chat lines with the sender's address "
            "in front, and each step of a transfer."),
        QStringLiteral(
            "SIGINT (Ctrl+C) or SIGTERM stops the server as the window's stop does: every connection "
            "is closed, an interrupted upload is kept as NAME.part, and Marlet exits with status 0. The "
            "end of standard input does not stop it."),
        QStringLiteral("The server never waits for its output: when standard output does not keep up (a pipe "
                       "nobody reads, a paused terminal), lines are left out and one line says how many."),
        QStringLiteral(
            "While it runs, the server is announced on the local network through the system's Avahi "
            "daemon (DNS-SD, service type _tolvane._tcp) as NAME@HOST, with its port and TXT entries "
            "tls=1 or tls=0 and proto=N, so that browse and the Client tab find it; the "
            "announcement ends with a goodbye when the server stops. Marlet prints \"알리기 - "
            "NAME@HOST\" once it is announced, or once \"알리기 꺼짐 - REASON\" when there is no "
            "daemon, and serves as before. With --bind only that address is announced."),
    };
    // The order here is the order in which the synopsis, the help and the man page show the
    // options. The closing true on --allow and --deny makes them repeatable in print; an entry
    // without it is shown as given once.
    serve.options = {
        {{QStringLiteral("port")},
         QStringLiteral("N"),
         QStringLiteral(
             "Listen on port N (default 2717); 0 lets the system pick a free port. After the start "
             "Marlet prints \"listening on port PORT\" with the port it listens on.")},
        {{QStringLiteral("down")},
         QStringLiteral("DIR"),
         QStringLiteral("Store received files in DIR and serve requests from it (default: Down beside the "
                        "executable, or ~/.local/share/Tolvane/Down where that can't be written).")},
        {{QStringLiteral("echo")},
         {},
         QStringLiteral("Send each chat line back to its sender only, instead of to every peer.")},
        {{QStringLiteral("allow")},
         QStringLiteral("ADDR[/BITS]"),
         QStringLiteral(
             "Accept connections only from this IPv4 or IPv6 address or network (192.168.0.0/24, "
             "fd00::/64, ::1); may be given more than once. An IPv4 network also takes its peers when "
             "they come as IPv4-mapped IPv6 addresses. Any other peer is closed at once. Without it "
             "every peer is accepted."),
         true},
        {{QStringLiteral("bind")},
         QStringLiteral("ADDR"),
         QStringLiteral("Listen on this one local IPv4 or IPv6 address only (default: every address).")},
        {{QStringLiteral("deny")},
         QStringLiteral("ADDR[/BITS]"),
         QStringLiteral(
             "Refuse connections from this IPv4 or IPv6 address or network; may be given more than once."),
         true},
        {{QStringLiteral("max-peers")},
         QStringLiteral("N"),
         QStringLiteral("Refuse a connection while N peers are connected (default: no limit).")},
        {{QStringLiteral("max-per-address")},
         QStringLiteral("N"),
         QStringLiteral(
             "Refuse a connection while N peers from its address are connected (default: no limit).")},
        {{QStringLiteral("threads")},
         QStringLiteral("N"),
         QStringLiteral(
             "Serve the connections from N event loops (1 to 16, default 1), each on threads of its own "
             "and owning the connections it is given for their whole life. More loops send files to many "
             "peers faster; one relays chat to many peers fastest. Handshakes use every core anyway.")},
        {{QStringLiteral("tls")},
         {},
         QStringLiteral(
             "Encrypt every connection (TLS 1.3) and accept nothing plain. The key and a self-signed "
             "certificate are made on first use and kept in the data folder (mode 0600); the "
             "certificate's SHA256 fingerprint is printed after the first line, for clients to "
             "compare.")},
        {{QStringLiteral("tls-cert")},
         QStringLiteral("FILE"),
         QStringLiteral(
             "With --tls: use this certificate (PEM, its chain after it) instead of the one made.")},
        {{QStringLiteral("tls-key")},
         QStringLiteral("FILE"),
         QStringLiteral("With --tls-cert: the certificate's key (PEM).")},
        {{QStringLiteral("name")},
         QStringLiteral("NAME"),
         QStringLiteral(
             "The operator's name in chat lines and in the announcement (default 서버); one line.")},
        {{QStringLiteral("no-announce")},
         {},
         QStringLiteral("Do not announce the server on the local network.")},
        {{QStringLiteral("senders")},
         QStringLiteral("any|known|ask"),
         QStringLiteral(
             "With --tls: who may upload, ask for a file or send a folder between two Tolvanes, by the key "
             "(the SHA256 fingerprint of the certificate) the sender shows. any (the default) takes "
             "everyone; known takes only the senders in the known-senders file (see Marlet senders) and "
             "refuses any other transfer at once with \":받기 거절 - ADDRESS (모르는 키 FINGERPRINT)\", the "
             "sender's transfer failing with the reason \"보낸 쪽의 키를 모릅니다\"; ask is known, plus a "
             "line "
             "for each Tolvane whose key is not known as it connects: \"ADDRESS: to accept this sender: "
             "Marlet senders add FINGERPRINT NAME\" (there is no one to ask on the command line). Chat is "
             "never refused; plain peers and peers that are no Tolvanes are served as ever. The file is "
             "read afresh for each transfer, so a sender added meanwhile is taken at once.")},
        timestamps,
    };
    // Appended after serve's own options, so the raw ones come last in every listing. An option
    // with the same name in both lists would be printed twice, since nothing here looks for
    // duplicates.
    serve.options += rawOptions();
    // Added after the paragraphs on the protocol, because it explains raw mode by how it differs
    // from them.
    serve.paragraphs += {
        QStringLiteral(
            "With --raw the server speaks raw bytes to every peer (plain, or with --tls each over TLS): "
            "each peer's bytes are relayed to every other peer, as a broker does, and to nobody with "
            "--echo; what is typed goes to every peer as for connect (byte for byte, or as lines with "
            "--escapes, --encoding and --eol), a line that begins with // as one that begins with /; /send "
            "PATH sends the file's bytes alone, and /peers, /quit and // work as "
            "without --raw. What the peers send is printed on standard output as it arrives (with "
            "--hex or --text as entries naming each peer); status lines go to standard error. "
            "--messages is sent to each peer that connects; --rules answer each peer on its own "
            "connection."),
    };
    // What may be typed while the server runs, each form beside its meaning. Only serve fills this
    // list; for a command that leaves it empty, both outputs drop the heading as well. These are
    // texts only: the lines themselves are recognised by other code, and a new form has to be
    // added in both places.
    serve.input = {
        {QStringLiteral("TEXT"), QStringLiteral("Chat to every peer, as ADDRESS NAME ＞ TEXT.")},
        {QStringLiteral("/send PATH"),
         QStringLiteral(
             "Push the file at PATH to every peer. With --tls a folder goes too, as its tree, to every peer "
             "that is a Tolvane, which fetches it into its download folder (each item logged as it ends); "
             "a plain peer gets nothing of it, with a line \"폴더는 Tolvane끼리 TLS로만 보낼 수 "
             "있습니다\". Without --tls a folder is refused with that line.")},
        {QStringLiteral("/peers"),
         QStringLiteral(
             "List the connected peers, each with its port and what has gone each way: \"ADDRESS:PORT "
             "in B bytes, M messages; out B bytes, M messages\" (messages are lines in the protocol, "
             "reads and sends with --raw).")},
        {QStringLiteral("/quit"), QStringLiteral("Stop the server and exit.")},
        {QStringLiteral("//TEXT"), QStringLiteral("Chat beginning with one \"/\": /TEXT.")},
    };

    // The arguments text is printed as it stands after the command's name. With it the synopsis
    // starts "Marlet connect HOST[:PORT] [--name NAME] [--down DIR] [--send FILE|DIR]...", so
    // brackets inside it are the writer's own, while those around options are added by
    // commandSynopsis().
    CommandText connect;
    connect.name = QStringLiteral("connect");
    connect.arguments = QStringLiteral("HOST[:PORT]");
    connect.summary = QStringLiteral("Run the client of the Client tab without a window.");
    connect.paragraphs = {
        QStringLiteral(
            "Connects to HOST at PORT (default 2717). HOST is a host name, an IPv4 address or an "
            "IPv6 address; an IPv6 address with a port is written in brackets ([fd00::2]:2717). A name "
            "with several addresses is tried on each of them, IPv6 and IPv4 in turn. Lines from the "
            "server are printed as the window shows them, and files it delivers are stored in the "
            "download folder."),
        QStringLiteral(
            "With --send and --get it does those in the order given, each after the one before has "
            "completed, then disconnects: status 0 when all succeeded, 1 with the reason otherwise. "
            "Without them each line of standard input is sent as a chat line (NAME ＞ LINE); at the end "
            "of input it waits up to 2 seconds for the server to send the lines back, then "
            "disconnects."),
        QStringLiteral(
            "An upload is complete once the server has taken every byte and did not close the "
            "connection on it. A request is done only by a delivery of the file it named, whole and "
            "under its name; every wait is bounded by the --timeout. SIGINT (Ctrl+C) or SIGTERM ends Marlet "
            "at "
            "once: a file being received is kept as NAME.part, and the status is 130 (SIGINT) or 143 "
            "(SIGTERM)."),
    };
    // Options are kept for each command apart, even under a shared name, because their meaning
    // differs: --name defaults to 사용자 here and to 서버 for serve, and --timeout is 30 seconds here
    // but 5 for browse. --send and --get are the repeatable ones, as connect carries out each in
    // the order given.
    connect.options = {
        {{QStringLiteral("name")},
         QStringLiteral("NAME"),
         QStringLiteral("The name in front of chat lines (default 사용자); one line.")},
        {{QStringLiteral("down")},
         QStringLiteral("DIR"),
         QStringLiteral("Store delivered files in DIR (default as for serve).")},
        {{QStringLiteral("send")},
         QStringLiteral("FILE|DIR"),
         QStringLiteral("Upload FILE to the server; a folder DIR goes as its tree (with --tls, to a Tolvane "
                        "server only; see Folders below)."),
         true},
        {{QStringLiteral("get")},
         QStringLiteral("NAME[/]"),
         QStringLiteral(
             "Ask the server for the file NAME in its download folder and wait until it is stored. A NAME "
             "that ends in \"/\" (--get photos/) asks for the folder NAME of the server's download folder, "
             "which comes as its tree into this download folder (with --tls, from a Tolvane server "
             "only)."),
         true},
        {{QStringLiteral("timeout")},
         QStringLiteral("SECONDS"),
         QStringLiteral(
             "Give up on any wait after SECONDS (default 30): the connect, the TLS handshake, a "
             "write the server takes nothing of, a line or file under way, an upload's offer, a "
             "--get's answer. Marlet then exits with status 1 and a line saying what did not come.")},
        {{QStringLiteral("tls")},
         {},
         QStringLiteral(
             "Encrypt the connection. A server not seen before is refused unless its certificate's "
             "fingerprint is given with --fingerprint or --trust-new is set; then it is remembered in "
             "the known-servers file for HOST:PORT. A server whose fingerprint has changed since is "
             "always refused, before anything is sent. A certificate signed by a CA the system trusts, "
             "for HOST, is accepted as it is and remembered too: later a certificate no CA signed for "
             "HOST is refused as a changed one, and one a CA signed (a renewal) takes its place.")},
        {{QStringLiteral("fingerprint")},
         QStringLiteral("SHA256"),
         QStringLiteral(
             "With --tls: the server's certificate must have this SHA256 fingerprint (as `openssl x509 "
             "-noout -fingerprint -sha256` prints it, colons optional).")},
        {{QStringLiteral("trust-new")},
         {},
         QStringLiteral("With --tls: trust and remember a server not seen before without checking its "
                        "fingerprint.")},
        {{QStringLiteral("plain-protocol")},
         {},
         QStringLiteral("With --tls: speak the protocol every peer speaks, also to a Tolvane server, whose "
                        "protocol would otherwise resume broken-off transfers, check each file's SHA-256 "
                        "and carry files of 2 GiB and more.")},
        {{QStringLiteral("stats")},
         {},
         QStringLiteral(
             "At the end print one line on standard error with what went each way on the connection: "
             "\"in B bytes, M messages; out B bytes, M messages\" (messages are lines in the "
             "protocol, reads and sends with --raw).")},
        timestamps,
    };
    connect.options += rawOptions();
    // The paragraphs are added in steps, and that order is the printed one: first connecting and
    // its jobs, then folders and senders between two Tolvanes, then raw mode, and last the forms
    // of the files raw mode reads.
    connect.paragraphs += QStringList{
        QStringLiteral(
            "Folders. Between two Tolvanes over TLS (connect --tls to serve --tls, both Tolvanes) --send "
            "DIR sends the folder as its tree: every file with its path relative to DIR, each resumed, "
            "checked by SHA-256 and given its modification time on its own, every folder kept even when "
            "empty. A file the server already holds whole (same size and SHA-256) is skipped, so sending "
            "the same tree again sends none of its files. Links and special files are not sent, each with "
            "a line. --get NAME/ fetches a folder the same way, and a folder the server pushes (its /send "
            "DIR) is fetched into the download folder while connect runs. Each item is printed as it "
            "ends, as the window logs it: \":폴더 항목 보냄 - PATH (SIZE 바이트)\", \":폴더 항목 받음 - PATH "
            "(SIZE 바이트)\", \":폴더 항목 건너뜀 - PATH (이미 같은 파일)\", \":폴더 항목 폴더 - PATH\", "
            "\":폴더 항목 거절 - PATH (REASON)\" or \":폴더 항목 실패 - PATH (REASON)\", then one line with "
            "the counts; the folder's job succeeds only when every item was sent or received whole or "
            "skipped, else Marlet exits with status 1 and a line saying how many did not. A folder to a "
            "server that speaks only the plain protocol (no --tls, --plain-protocol, --raw, or a server "
            "that is no Tolvane) is refused before a byte of it goes, with \"cannot send DIR: 폴더는 "
            "Tolvane끼리 TLS로만 보낼 수 있습니다\" and status 1, as a file too large for the plain "
            "protocol is."),
        QStringLiteral(
            "Who sends. With --tls connect shows the server of two Tolvanes a certificate of its own (its "
            "key made once in the data folder, beside the server's) and prints \"this Tolvane: "
            "FINGERPRINT\" after the protocol line. A server that takes only known senders (serve "
            "--senders known or ask, or the Server tab's choice) refuses an upload, a request or a folder "
            "from a key not added there: connect prints \":보내기 거절됨 - 보낸 쪽의 키를 모릅니다\" and "
            "exits with status 1. Its operator adds the key with Marlet senders add FINGERPRINT NAME."),
    };
    // The raw paragraph and the two on file forms are joined into one list first, so the forms
    // directly follow the text on raw mode.
    connect.paragraphs +=
        QStringList{
            QStringLiteral(
                "With --raw, connect speaks raw bytes to any TCP server, as nc does (with --tls to any TLS "
                "server, its certificate pinned and trusted as above): each --send FILE goes first as its "
                "bytes alone, then standard input byte for byte (read as lines with --eol, --escapes, "
                "--encoding or "
                "--repeat: each line as its bytes followed by the --eol; a line "
                "of more than 64 KiB goes on in pieces as it comes), and what the server sends is printed on "
                "standard "
                "output unchanged, or as entries with --hex or --text; status lines go to standard error. "
                "At the end of input, once everything has been sent (repeats too), the sending side is "
                "shut down and Marlet waits for the server to close, as `nc -N` does; it exits with "
                "status 0 when the server has closed (or has sent nothing for the --timeout since), at "
                "once when the server closes first, and 1 when the connect fails."),
        } +
        rawFileParagraphs();

    // forget has no options and no typed lines. table() gives an empty string for an empty list,
    // so its help ends after the paragraph and needs no special case.
    CommandText forget;
    forget.name = QStringLiteral("forget");
    forget.arguments = QStringLiteral("HOST[:PORT]");
    forget.summary = QStringLiteral("Forget the fingerprint remembered for an encrypted server.");
    forget.paragraphs = {
        QStringLiteral(
            "Removes HOST at PORT, or HOST at every port, from the known-servers file, so the next "
            "connect --tls treats it as a server not seen before. Do it only when you know why the "
            "server's certificate changed."),
    };
    // The actions are written out in the arguments text and not as options, so the synopsis prints
    // them unchanged: "Marlet senders [list | add FINGERPRINT [NAME] | forget FINGERPRINT]". A new
    // action has to be named there and explained in the paragraphs below.
    CommandText senders;
    senders.name = QStringLiteral("senders");
    senders.arguments = QStringLiteral("[list | add FINGERPRINT [NAME] | forget FINGERPRINT]");
    senders.summary = QStringLiteral("List, add or forget the senders a server takes under --senders known.");
    senders.paragraphs = {
        QStringLiteral(
            "With no action, or list: prints \"this Tolvane: FINGERPRINT\", the key this copy shows when "
            "it connects with --tls (made now if it is not there yet), for the operator of a server to "
            "add; then each known sender, \"FINGERPRINT NAME\" a line, from the known-senders file that "
            "serve and the Server tab read."),
        QStringLiteral(
            "add FINGERPRINT [NAME] remembers a sender (or renames it); forget FINGERPRINT forgets it, "
            "with status 1 when it was not known. FINGERPRINT is the SHA256 fingerprint as serve "
            "--senders ask and connect --tls print it (colons optional, any case); anything else is "
            "refused with status 2. Each change is made under the file's lock, to what is in the file "
            "then, so it is safe while a server or a window reads it; a running server takes an added "
            "sender at its next transfer."),
    };
    // browse connects to no server itself, so it takes no arguments and neither the raw options
    // nor --timestamps, only the two of its own.
    CommandText browse;
    browse.name = QStringLiteral("browse");
    browse.summary = QStringLiteral("List the Tolvane servers announced on the local network.");
    browse.paragraphs = {
        QStringLiteral(
            "Asks the system's Avahi daemon for the servers of type _tolvane._tcp, as the Client tab's "
            "address box lists them, and prints one line for each once the daemon has told all it "
            "knows for now (or at the --timeout): its name, address, port and \"encrypted\" or "
            "\"plain\", separated by tabs. What a server announces is a hint, not an identity: "
            "connect --tls still checks its fingerprint. Without a daemon it says so and exits with "
            "status 1."),
    };
    browse.options = {
        {{QStringLiteral("timeout")},
         QStringLiteral("SECONDS"),
         QStringLiteral("Print what has been found after SECONDS at most (default 5).")},
        {{QStringLiteral("json")},
         {},
         QStringLiteral(
             "Print a JSON array of objects with name, host, address, port, encrypted and protocol "
             "instead.")},
    };
    // This order, and not the one in which the commands were built above, is what the help and the
    // man page follow. A command left out of this list can't be found by command() either.
    return {serve, connect, browse, forget, senders};
}

// Finds a command's description by its exact name, case included. The name has to be one that
// commands() returns, so a word typed by the user must be checked before it comes here. The
// reference stays good until the program ends.
const CommandText &command(const QString &name)
{
    // Static, since the function returns a reference into this list: a local one would be gone on
    // return. It is built at the first call and then reused, and the language makes that first
    // build run once even when threads race for it.
    static const QList<CommandText> all = commands();
    for (const CommandText &c : all)
        if (c.name == name)
            return c;
    // Reached only when the precondition on the name is broken. Q_UNREACHABLE tells the compiler
    // that this can't happen, so past this point there is no empty result to fall back on and the
    // behaviour is undefined.
    Q_UNREACHABLE();
}

// The statuses and what they mean, as rows for table() and as entries of the man page. The texts
// don't set any status: a code path that exits with another number, or for another reason, needs
// its words changed here. 130 and 143 share one row; they are 128 plus the number of the signal, 2
// for SIGINT and 15 for SIGTERM, as shells report it.
QList<QPair<QString, QString>> exitStatuses()
{
    return {
        {QStringLiteral("0"), QStringLiteral("Success; for serve, a stop by /quit, SIGINT or SIGTERM.")},
        {QStringLiteral("1"),
         QStringLiteral(
             "Failure: the port can't be opened, the connection is refused or closed by the server, an "
             "upload is cut off, the server refuses a requested file or does not answer in time, a file "
             "can't be read or sent, a folder can't be created, a folder sent or asked for did not arrive "
             "whole (any item failed or refused) or can't go to a plain peer, a sender is refused as not "
             "known, senders forget names no known sender, or browse finds no Avahi daemon.")},
        {QStringLiteral("2"),
         QStringLiteral(
             "An unknown command or option, a bad value (a --senders other than any, known or ask, a "
             "malformed fingerprint), or a --rules or --messages file that can't be read or has a bad "
             "line.")},
        {QStringLiteral("130, 143"), QStringLiteral("connect was interrupted by SIGINT or SIGTERM.")},
    };
}

namespace {

// One line with everything the command takes, each option in brackets since none is required.
// serve starts as "Marlet serve [--port N] [--down DIR] [--echo] [--allow ADDR[/BITS]]...". The
// line is returned unwrapped and unescaped; manPage() passes it through roff().
QString commandSynopsis(const CommandText &c)
{
    QString text = programName() + QLatin1Char(' ') + c.name;
    if (!c.arguments.isEmpty())
        text += QLatin1Char(' ') + c.arguments;
    // synopsis() ends a repeatable option with "...", which would land inside the bracket and seem
    // to repeat the value alone. The dots are removed and set behind the bracket, so "--send
    // FILE|DIR..." becomes "[--send FILE|DIR]...".
    for (const OptionText &o : c.options)
        text += QStringLiteral(" [") + o.synopsis().remove(QStringLiteral("...")) + QLatin1Char(']') +
                (o.repeatable ? QStringLiteral("...") : QString());
    return text;
}

// Used by both outputs, wrapped at the left margin in the help and passed through roff() in the
// man page, so it has to stay plain text without markup or line breaks of its own.
const QString Description = QStringLiteral(
    "Tolvane tries a TCP server and a TCP client against each other: chat lines and file transfers over one "
    "line-based protocol with raw file bodies. With no arguments Marlet opens its window. With a command it "
    "runs in the terminal and needs no display; its lines are printed in UTF-8.");

// Words wrapped to width, each line indented by indent; the first line starts after first characters
// already written.
QString wrapped(const QString &text, int indent, int width = 100)
{
    // Nothing is put in front of the first line: the caller must already have written indent
    // characters, as table() does by padding to 24 and helpText() by writing two spaces before a
    // paragraph.
    QString out;
    int column = indent;
    // The text is split at spaces only, and empty parts are skipped, so several spaces in a row
    // come out as one. A line break in the text would stay inside a word and not be noticed by the
    // column count.
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &word : words) {
        // The 1 stands for the space before the word. At column 95 a word of 4 still fits, as 95 +
        // 1 + 4 is exactly 100, while one of 5 makes 101 and moves to the next line. The test for
        // column > indent keeps a word longer than the whole line from breaking an empty line: it
        // is written anyway and runs past the width.
        if (column > indent && column + 1 + word.size() > width) {
            out += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            column = indent;
        } else if (column > indent) {
            // A space goes only between two words on the same line. At the start of a line column
            // equals indent and neither branch runs, so no line begins or ends with a stray space.
            out += QLatin1Char(' ');
            ++column;
        }
        out += word;
        column += int(word.size());
    }
    return out;
}

// Lays out two columns: the left text after two spaces, the right one from column 24 on, wrapped.
// Each row ends with a line break, and no rows give an empty string.
QString table(const QList<QPair<QString, QString>> &rows)
{
    QString out;
    for (const auto &[left, right] : rows) {
        QString start = QStringLiteral("  ") + left;
        // A left text of up to 21 characters shares its line with the description, since with the
        // two spaces it makes at most 23 and one space is left as a gap. "--allow ADDR[/BITS]..."
        // has 22 and reaches 24, so its description starts on the next line, under the same
        // column.
        if (start.size() < 24)
            start = start.leftJustified(24);
        else
            start += QLatin1Char('\n') + QString(24, QLatin1Char(' '));
        // The 24 has to match the padding above, because wrapped() takes it both as the column
        // already reached and as the indent of the lines that follow.
        out += start + wrapped(right, 24) + QLatin1Char('\n');
    }
    return out;
}

// Turns option entries into rows for table(). The left side is the full synopsis, so here the dots
// of a repeatable option stay directly behind its value.
QList<QPair<QString, QString>> optionRows(const QList<OptionText> &options)
{
    QList<QPair<QString, QString>> rows;
    for (const OptionText &o : options)
        rows.append({o.synopsis(), o.description});
    return rows;
}

// Text for roff: backslashes as \e, a leading dot or quote kept from being a request; in commands and
// options "-" is a minus sign, as typed.
QString roff(QString text, bool typed = false)
{
    // Backslashes have to go first. The steps below add backslashes of their own, and if this ran
    // after them, the "\-" made for a typed hyphen would turn into "\e-" and be printed as a
    // backslash and a hyphen.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\e"));
    // Only for text a reader may copy into a shell: a bare "-" may be set as a typographic hyphen,
    // which the command line would not accept in "--port". Prose keeps the plain character.
    if (typed)
        text.replace(QLatin1Char('-'), QStringLiteral("\\-"));
    // roff takes a line that starts with "." or "'" for a request and would swallow it. "\&"
    // prints nothing but moves that character off the start. Only the start of the text is
    // checked, so a text with line breaks inside would need the same for each line.
    if (text.startsWith(QLatin1Char('.')) || text.startsWith(QLatin1Char('\'')))
        text.prepend(QStringLiteral("\\&"));
    return text;
}

} // namespace

// The full text for --help: usage lines, the description, the general options, then each command
// with its paragraphs, options and typed lines, and last the exit statuses. It ends with a line
// break of its own, so a caller need not add one.
QString helpText()
{
    QString out = QStringLiteral("Usage: ") + programName() + QLatin1Char('\n');
    // Seven spaces, the length of "Usage: ", line the commands up under the program name, which
    // stands alone on the first line for the start without arguments. The synopses are not wrapped
    // here, so each one is a single long line that the terminal breaks.
    for (const CommandText &c : commands())
        out += QStringLiteral("       ") + commandSynopsis(c) + QLatin1Char('\n');
    out += QStringLiteral("       ") + programName() + QStringLiteral(" --help | --version\n\n");
    out += wrapped(Description, 0) + QStringLiteral("\n\nOptions:\n") + table(optionRows(generalOptions()));
    for (const CommandText &c : commands()) {
        // The heading of a command repeats its arguments but not its options, as in "Marlet forget
        // HOST[:PORT]: Forget the fingerprint remembered for an encrypted server."
        out += QLatin1Char('\n') + programName() + QLatin1Char(' ') + c.name +
               (c.arguments.isEmpty() ? QString() : QLatin1Char(' ') + c.arguments) + QStringLiteral(": ") +
               c.summary + QLatin1Char('\n');
        // The two spaces written here are the indent of 2 that wrapped() counts as already used;
        // changing one without the other would shift the first line or misjudge its width.
        for (const QString &p : c.paragraphs)
            out += QStringLiteral("  ") + wrapped(p, 2) + QLatin1Char('\n');
        out += table(optionRows(c.options));
        // The heading is written here and not by table(), so without this test a command that
        // reads no typed lines would show it with nothing beneath.
        if (!c.input.isEmpty())
            out += QStringLiteral("  Lines typed on standard input:\n") + table(c.input);
    }
    out += QStringLiteral("\nExit status:\n") + table(exitStatuses());
    return out;
}

// The man page as roff source with the man macros, made from the same lists as the help. Text from
// those lists goes through roff(), with its second argument set for what is typed. The strings
// written out here are roff already: they carry their own "\-" and font changes and must not be
// passed through it.
QString manPage()
{
    QString out;
    out += QStringLiteral(".TH MARLET 1 \"\" \"Tolvane ") + QStringLiteral(TOLVANE_VERSION) +
           QStringLiteral("\" \"User Commands\"\n");
    // whatis and apropos read this section, and they expect the form of name, "\-" and a short
    // description on one line.
    out += QStringLiteral(".SH NAME\nMarlet \\- try a TCP server and a TCP client against each other\n");
    out += QStringLiteral(".SH SYNOPSIS\n.B Marlet\n.br\n");
    // roff fills lines, so without the .br after each synopsis the commands would run together
    // into one paragraph.
    for (const CommandText &c : commands())
        out += QStringLiteral(".B ") + roff(commandSynopsis(c), true) + QStringLiteral("\n.br\n");
    out += QStringLiteral(".B Marlet \\-\\-help\n.br\n.B Marlet \\-\\-version\n");
    out += QStringLiteral(".SH DESCRIPTION\n") + roff(Description) + QLatin1Char('\n');
    out += QStringLiteral(".SH OPTIONS\n");
    // .TP takes the next line as the tag, here the bold option, and the line after it as the
    // indented text. That makes three lines for each entry, in this order; the other lists below
    // use the same shape.
    for (const OptionText &o : generalOptions())
        out += QStringLiteral(".TP\n.B ") + roff(o.synopsis(), true) + QLatin1Char('\n') +
               roff(o.description) + QLatin1Char('\n');
    out += QStringLiteral(".SH COMMANDS\n");
    for (const CommandText &c : commands()) {
        // The quotes hold the name and its arguments together as one heading for .SS. A double
        // quote inside the arguments text would end it early, so such texts have to do without.
        out += QStringLiteral(".SS \"") +
               roff(c.name + (c.arguments.isEmpty() ? QString() : QLatin1Char(' ') + c.arguments)) +
               QStringLiteral("\"\n") + roff(c.summary) + QLatin1Char('\n');
        // The text goes on one long line and man fills it to the reader's width; .PP starts a new
        // paragraph and also ends the indent left by an earlier .TP.
        for (const QString &p : c.paragraphs)
            out += QStringLiteral(".PP\n") + roff(p) + QLatin1Char('\n');
        for (const OptionText &o : c.options)
            out += QStringLiteral(".TP\n.B ") + roff(o.synopsis(), true) + QLatin1Char('\n') +
                   roff(o.description) + QLatin1Char('\n');
        if (!c.input.isEmpty()) {
            out += QStringLiteral(".PP\nLines typed on standard input:\n");
            // The form is something the operator types, so its hyphens are escaped, while its
            // meaning is prose and is not.
            for (const auto &[form, meaning] : c.input)
                out += QStringLiteral(".TP\n.B ") + roff(form, true) + QLatin1Char('\n') + roff(meaning) +
                       QLatin1Char('\n');
        }
    }
    out += QStringLiteral(".SH \"EXIT STATUS\"\n");
    // The code is written without roff(), which works as long as it holds only digits, commas and
    // spaces, as in "130, 143".
    for (const auto &[code, meaning] : exitStatuses())
        out += QStringLiteral(".TP\n.B ") + code + QLatin1Char('\n') + roff(meaning) + QLatin1Char('\n');
    // Written by hand because no list above describes the environment. It exists only in the man
    // page; the help has no such section.
    out += QStringLiteral(
        ".SH ENVIRONMENT\n.TP\n.B TOLVANE_ECHO_URL\nThe address\\-echo service the window asks "
        "for this machine's public address; set but empty, it asks nothing. The commands don't "
        "use it.\n");
    // The paths here are fixed text, not asked of the code that picks them, so a file that moves
    // or is added has to be changed here as well, and the default of --down in the texts of serve
    // along with it. "\fB" and "\fR" switch to bold and back within a sentence; one left open
    // would carry on through the text after it.
    out += QStringLiteral(
        ".SH FILES\n.TP\n.I ~/.local/share/Tolvane/Down\nReceived files of an installed copy.\n"
        ".TP\n.I ~/.local/share/Tolvane/tls-key.pem, tls-cert.pem\nThe key and certificate of "
        "\\fBserve \\-\\-tls\\fR (the service's: in its state folder, /var/lib/tolvane).\n"
        ".TP\n.I ~/.local/share/Tolvane/known-servers\nThe encrypted servers trusted by "
        "\\fBconnect \\-\\-tls\\fR, one HOST:PORT FINGERPRINT a line (then \\fBca\\fR when a CA vouched "
        "for it).\n"
        ".TP\n.I ~/.local/share/Tolvane/known-senders\nThe senders a server of two Tolvanes takes under "
        "\\fBserve \\-\\-senders known\\fR, one FINGERPRINT NAME a line; changed by \\fBMarlet "
        "senders\\fR and the Server tab, under a lock.\n"
        ".TP\n.I ~/.local/share/Tolvane/tls-client-key.pem, tls-client-cert.pem\nThe key and certificate "
        "this copy shows as a sender with \\fBconnect \\-\\-tls\\fR.\n"
        ".TP\n.I /lib/systemd/system/tolvane.service\nRuns \\fBMarlet serve\\fR as a service; "
        "off until enabled.\n");
    return out;
}

} // namespace tolvane::cli
