/*
 * Pins the exact JSON that serialize_host_event and serialize_edit_session produce, so that a
 * changed key, order or number form shows up as a failed comparison. Events are built as plain
 * aggregates, turned into text by json_of and compared with literals; companion::parse_json then
 * reads texts back to show that they are valid JSON and lose nothing. One large table goes through
 * the variants, and smaller tests take up escaping, floats, paths that cannot be written and the
 * bare session list. The tests share no mutable state and can run in any order.
 */
#include "host/events/host_event.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "companion/settings/json_node.h"

namespace velkrin::host::events {
namespace {

// A plain char pointer, so that one constant can fill both std::string members and optional ones
// such as the peer_id of Capture and Update.
constexpr const char* D = "K7Q2M4X9B3C5D6F8G2H4J6K8LM";  // a 26-character device id text

// Starts from an empty string because the serializer appends; the result is then the event's
// object and nothing else. The check is an EXPECT since ASSERT only works in functions returning
// void, so after a failure the unfinished text is still returned. Use it only for events that are
// expected to serialize.
std::string json_of(const HostEvent& e) {
  std::string out;
  auto r = serialize_host_event(e, out);
  EXPECT_TRUE(r) << (r ? "" : r.error().field);
  return out;
}

// udp stays unset, which the first Listening case expects as null. The filler texts have the
// length of 32 encoded bytes: 64 hexadecimal digits, or 43 base64 characters and one "=". The
// values stand again in the golden texts, so change both together.
ServerInfo sample_info() {
  ServerInfo info;
  info.name = "Desk";
  info.device_id = D;
  info.static_pk = std::string(64, 'a');
  info.spki_sha256 = std::string(64, 'b');
  info.spki_sha256_b64 = std::string(43, 'C') + "=";
  info.keystore = "dpapi";
  info.data_dir = "/data/Velkrin";
  info.inbox_dir = "/home/u/Downloads/Velkrin";
  info.tcp = {"0.0.0.0", 41771};
  info.http = {"0.0.0.0", 41772};
  return info;
}

// Every variant with its JSON, written by hand from the event table: keys in
// the table's order, no white space, absent values null.
TEST(HostEvent, EveryVariantWritesItsGoldenJson) {
  // Must equal the filler that sample_info puts into the record. The three are spliced between raw
  // literals, and the quotation marks around each value belong to the neighbouring literals.
  const std::string a64(64, 'a'), b64(64, 'b'), c44 = std::string(43, 'C') + "=";
  ServerInfo with_udp = sample_info();
  with_udp.udp = SocketAddress{"0.0.0.0", 41771};
  PairingOffer offer;
  // The leading zero shows that the PIN goes out as a quoted text. As a number it would lose the
  // zero, and 042917 is not a valid JSON number.
  offer.pin = "042917";
  offer.qr = "velkrin://pair?p=AbC";
  offer.hosts = {"192.168.1.20", "172.20.10.2"};
  offer.port = 41771;
  offer.expires_in_s = 120;
  // Has app and saved_ms but no synced_ms; the session in EditSessionListsAlone has these the
  // other way round, so both forms of each optional member are covered. The Edits case lists this
  // one twice to show the comma between objects.
  EditSessionView view{"e1", "a.docx", "C:/E/a.docx", D, "Phone", "Word", 1000, 2000, std::nullopt, "saved", false};

  struct Case {
    HostEvent event;
    std::string json;
  };
  // Members are filled by position, so neighbours of one type, such as kind and peer_id in
  // StreamGranted, can be swapped without a compiler error; only the golden text catches that.
  // Members left off at the end keep their defaults, such as deliver in Capture. The two
  // SessionError cases show reopens missing from the JSON and then as 2, whereas an absent
  // pause_ms is written as null. The largest 64-bit value in len and the largest 32-bit value in
  // dropped would expose a detour through a signed or floating type.
  const std::vector<Case> cases = {
      {Listening{sample_info()},
       R"({"ev":"listening","info":{"name":"Desk","device_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","static_pk":")" + a64 +
           R"(","tcp":"0.0.0.0:41771","udp":null,"http":"0.0.0.0:41772","spki_sha256":")" + b64 +
           R"(","spki_sha256_b64":")" + c44 +
           R"(","keystore":"dpapi","data_dir":"/data/Velkrin","inbox_dir":"/home/u/Downloads/Velkrin"}})"},
      {Listening{with_udp}, R"({"ev":"listening","info":{"name":"Desk","device_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","static_pk":")" +
                                a64 + R"(","tcp":"0.0.0.0:41771","udp":"0.0.0.0:41771","http":"0.0.0.0:41772","spki_sha256":")" +
                                b64 + R"(","spki_sha256_b64":")" + c44 +
                                R"(","keystore":"dpapi","data_dir":"/data/Velkrin","inbox_dir":"/home/u/Downloads/Velkrin"}})"},
      {PairingOpen{offer},
       R"({"ev":"pairing_open","pairing":{"pin":"042917","qr":"velkrin://pair?p=AbC","hosts":["192.168.1.20","172.20.10.2"],"port":41771,"expires_in_s":120}})"},
      {PairingOpen{}, R"({"ev":"pairing_open","pairing":{"pin":"","qr":"","hosts":[],"port":0,"expires_in_s":0}})"},
      {PairingClosed{"expired"}, R"({"ev":"pairing_closed","reason":"expired"})"},
      {PairingProgress{"pake"}, R"({"ev":"pairing_progress","stage":"pake"})"},
      {Paired{D, "Ana's iPhone", "pin", "apple bird cloud drum"},
       R"({"ev":"paired","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Ana's iPhone","mode":"pin","safety_phrase":"apple bird cloud drum"})"},
      {Connected{D, "Phone", "ik"}, R"({"ev":"connected","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","mode":"ik"})"},
      {SessionError{"bad pin", 403, std::nullopt, std::nullopt, std::nullopt},
       R"({"ev":"session_error","error":"bad pin","code":403,"reason":null,"pin":null})"},
      {SessionError{"bad pin", 403, "pin_mismatch", "123456", 2},
       R"({"ev":"session_error","error":"bad pin","code":403,"reason":"pin_mismatch","pin":"123456","reopens":2})"},
      {Text{D, "Phone", "hi", "https"}, R"({"ev":"text","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","text":"hi","via":"https"})"},
      {Clipboard{D, "text/plain", 5, "hello"},
       R"({"ev":"clipboard","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","mime":"text/plain","len":5,"text":"hello"})"},
      {Clipboard{D, "image/png", 18446744073709551615ull, std::nullopt},
       R"({"ev":"clipboard","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","mime":"image/png","len":18446744073709551615,"text":null})"},
      {File{D, "f00d", "/in/a.jpg", 1024, "b3", 512},
       R"({"ev":"file","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","file_id":"f00d","path":"/in/a.jpg","size":1024,"blake3":"b3","resumed_from":512})"},
      {File{D, std::nullopt, "/in/a.jpg", 0, "", 0},
       R"({"ev":"file","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","file_id":null,"path":"/in/a.jpg","size":0,"blake3":"","resumed_from":0})"},
      {FileFailed{D, std::nullopt, "a.jpg", 307, "no_space", "disk full"},
       R"({"ev":"file_failed","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","file_id":null,"name":"a.jpg","code":307,"reason":"no_space","reason_text":"disk full"})"},
      {Progress{D, "send", "f1", std::nullopt, 10, 20, 0, 1536.25, 7, false},
       R"({"ev":"progress","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","direction":"send","file_id":"f1","name":null,"bytes_done":10,"bytes_total":20,"resumed_from":0,"rate_bps":1536.25,"elapsed_ms":7,"done":false})"},
      {Progress{D, "receive", "f1", "a.jpg", 20, 20, 5, std::numeric_limits<double>::infinity(), 9, true},
       R"({"ev":"progress","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","direction":"receive","file_id":"f1","name":"a.jpg","bytes_done":20,"bytes_total":20,"resumed_from":5,"rate_bps":null,"elapsed_ms":9,"done":true})"},
      {BlobProgress{D, "Phone", "blob1", 100, std::nullopt, 0.0, 3, std::nullopt, false},
       R"({"ev":"blob_progress","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","id":"blob1","stored":100,"total":null,"rate_bps":0.0,"elapsed_ms":3,"status":null,"done":false})"},
      {BlobProgress{D, "Phone", "blob1", 200, 200, 1e6, 4, 201, true},
       R"({"ev":"blob_progress","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","id":"blob1","stored":200,"total":200,"rate_bps":1000000.0,"elapsed_ms":4,"status":201,"done":true})"},
      {ClipPull{D, "Phone", "ok", 42, true, 12},
       R"({"ev":"clip_pull","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","result":"ok","bytes":42,"sent":true,"ms":12.0})"},
      {ClipPull{D, "Phone", "empty", 0, false, 0.1},
       R"({"ev":"clip_pull","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","result":"empty","bytes":0,"sent":false,"ms":0.1})"},
      {BrowseFetch{D, "Phone", 3, 4096, 2},
       R"({"ev":"browse_fetch","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","files":3,"bytes":4096,"ok":2})"},
      {BackupStarted{D, "Phone", "/pics", 7},
       R"({"ev":"backup_started","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","phone":"Phone","folder":"/pics","items":7})"},
      {BackupRefused{D, "Phone", "disabled"},
       R"({"ev":"backup_refused","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","phone":"Phone","reason":"disabled"})"},
      {BackupItem{D, "Phone", "/pics/2026/a.heic", 99},
       R"({"ev":"backup_item","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","phone":"Phone","path":"/pics/2026/a.heic","size":99})"},
      {BackupFailed{D, "no folder"}, R"({"ev":"backup_failed","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","error":"no folder"})"},
      {BackupDone{D, "Phone", "/pics", 5, 1, 6, 1000, 1700000000000},
       R"({"ev":"backup_done","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","phone":"Phone","folder":"/pics","sent":5,"failed":1,"items":6,"bytes":1000,"last_ms":1700000000000})"},
      {Revoked{D}, R"({"ev":"revoked","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM"})"},
      {Closed{D, "eof"}, R"({"ev":"closed","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","why":"eof"})"},
      {Stream{StreamGranted{"s1", "mirror", D, "h264"}},
       R"({"ev":"stream","stream":{"state":"granted","stream_id":"s1","kind":"mirror","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","codec":"h264"}})"},
      {Stream{StreamStarted{"s1", "camera", D}},
       R"({"ev":"stream","stream":{"state":"started","stream_id":"s1","kind":"camera","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM"}})"},
      {Stream{StreamConfig{"s1", "mirror", 0, "h264", std::nullopt, std::nullopt, 90, true, std::nullopt}},
       R"({"ev":"stream","stream":{"state":"config","stream_id":"s1","kind":"mirror","track":0,"codec":"h264","width":null,"height":null,"rotation":90,"mirror":true,"codec_string":null}})"},
      {Stream{StreamConfig{"s1", "camera", 1, "hevc", 1920, 1080, 0, false, "hvc1.1.6.L93.B0"}},
       R"({"ev":"stream","stream":{"state":"config","stream_id":"s1","kind":"camera","track":1,"codec":"hevc","width":1920,"height":1080,"rotation":0,"mirror":false,"codec_string":"hvc1.1.6.L93.B0"}})"},
      {Stream{StreamPaused{"s1", "mirror", "background"}},
       R"({"ev":"stream","stream":{"state":"paused","stream_id":"s1","kind":"mirror","reason":"background"}})"},
      {Stream{StreamResumed{"s1", "mirror"}}, R"({"ev":"stream","stream":{"state":"resumed","stream_id":"s1","kind":"mirror"}})"},
      {Stream{StreamStats{"s1", "camera", 2500, 30, 12, 4294967295u}},
       R"({"ev":"stream","stream":{"state":"stats","stream_id":"s1","kind":"camera","kbps":2500,"fps":30,"late_ms":12,"dropped":4294967295}})"},
      {Stream{StreamRecording{"s1", "/v/r.mp4", 300, true, std::nullopt}},
       R"({"ev":"stream","stream":{"state":"recording","stream_id":"s1","path":"/v/r.mp4","frames":300,"done":true,"error":null}})"},
      {Stream{StreamEnded{"s1", "mirror", "pc_quit"}},
       R"({"ev":"stream","stream":{"state":"ended","stream_id":"s1","kind":"mirror","reason":"pc_quit"}})"},
      {RemoteAsk{D, "Phone"}, R"({"ev":"remote_ask","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone"})"},
      {RemoteAskDone{D}, R"({"ev":"remote_ask_done","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM"})"},
      {RemoteState{D, "paused", 1500}, R"({"ev":"remote_state","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","state":"paused","pause_ms":1500})"},
      {RemoteState{D, "active", std::nullopt},
       R"({"ev":"remote_state","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","state":"active","pause_ms":null})"},
      {RemotePermission{D, true}, R"({"ev":"remote_permission","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","allowed":true})"},
      {Edits{}, R"({"ev":"edits","sessions":[]})"},
      {Edits{{view, view}},
       R"({"ev":"edits","sessions":[{"id":"e1","name":"a.docx","path":"C:/E/a.docx","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","app":"Word","opened_ms":1000,"saved_ms":2000,"synced_ms":null,"state":"saved","missing":false},{"id":"e1","name":"a.docx","path":"C:/E/a.docx","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","app":"Word","opened_ms":1000,"saved_ms":2000,"synced_ms":null,"state":"saved","missing":false}]})"},
      {Sync{std::nullopt, "idle"}, R"({"ev":"sync","peer_id":null,"status":"idle"})"},
      {OpenRequest{"o1", D, "Phone", "url", "https://x.test/", std::nullopt, "asked", "session"},
       R"({"ev":"open_request","id":"o1","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","kind":"url","target":"https://x.test/","result":"asked","via":"session"})"},
      {OpenRequest{"o2", D, "Phone", "file", "a.pdf", "/in/a.pdf", "opened", "https"},
       R"({"ev":"open_request","id":"o2","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","kind":"file","target":"a.pdf","path":"/in/a.pdf","result":"opened","via":"https"})"},
      {Capture{7, "photo", "waiting", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt, 30},
       R"({"ev":"capture","id":7,"kind":"photo","state":"waiting","peer":null,"peer_id":null,"detail":null,"path":null,"mime":null,"name":null,"pages":null,"wait_left_s":30})"},
      {Capture{8, "scan", "done", "Phone", D, "ok", "/cap/s.pdf", "application/pdf", "s.pdf", 3, std::nullopt},
       R"({"ev":"capture","id":8,"kind":"scan","state":"done","peer":"Phone","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","detail":"ok","path":"/cap/s.pdf","mime":"application/pdf","name":"s.pdf","pages":3,"wait_left_s":null})"},
      {Print{12, D, "Phone", "a.pdf", "Laser", 2, "printing", std::nullopt, std::nullopt, 1, 4},
       R"({"ev":"print","job_id":12,"peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","name":"a.pdf","printer":"Laser","copies":2,"state":"printing","reason":null,"detail":null,"pages_done":1,"pages_total":4})"},
      {Link{D, "Phone", "wifi", true}, R"({"ev":"link","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","link":"wifi","sent":true})"},
      {Nearby{D, "Phone"}, R"({"ev":"nearby","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone"})"},
      {Update{"downloading", "0.3.0", 1000, 250, D, "Phone", std::nullopt, "0.2.1"},
       R"({"ev":"update","state":"downloading","version":"0.3.0","size":1000,"received":250,"peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"Phone","reason":null,"current":"0.2.1"})"},
  };
  // Holds variant indices, not a number of cases: the two SessionError rows, for example, add a
  // single entry.
  std::set<std::size_t> variants;
  std::set<std::size_t> stream_states;
  for (const auto& c : cases) {
    variants.insert(c.event.index());
    // All stream events share one index in HostEvent, so their kinds are told apart by the index
    // of the inner variant.
    if (auto* s = std::get_if<Stream>(&c.event)) stream_states.insert(s->stream.index());
    // Does not stop the test, so one wrong text does not hide the results of the rows after it.
    EXPECT_EQ(json_of(c.event), c.json);
    // Each golden text is itself one valid JSON object whose first key is "ev".
    auto parsed = companion::parse_json(c.json);
    // Has to stop the test, because the next line dereferences the parse result.
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(parsed->members.at(0).key, "ev");
  }
  // These literals repeat the counts in the header's static_asserts and must be raised with them.
  // A set left at 35 would not reveal a new variant that has no row in the table.
  EXPECT_EQ(variants.size(), 35u);
  EXPECT_EQ(stream_states.size(), 8u);
}

TEST(HostEvent, TextsAreEscapedAndReadBackUnchanged) {
  // Takes in each short escape, the control characters 0x01 and 0x1f, and 0x7f, which JSON does
  // not require to be escaped. The slash must stay bare as well. The last three characters take
  // two, three and four bytes in UTF-8.
  const std::string nasty = "say \"hi\" \\ / \b\f\n\r\t\x01\x1f\x7f é 中 😀";
  std::string out = json_of(Text{D, "P", nasty, "session"});
  // The raw literal holds the backslashes as they must appear in the output. It is interrupted for
  // 0x7f, which a raw literal would keep as the four characters of its escape; the space after it
  // also ends the hexadecimal escape.
  EXPECT_EQ(out, std::string(R"({"ev":"text","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"P","text":"say \"hi\" \\ / \b\f\n\r\t\u0001\u001f)") +
                     "\x7f é 中 😀" + R"(","via":"session"})");
  auto parsed = companion::parse_json(out);
  ASSERT_TRUE(parsed);
  // Index 3 is "text", after "ev", "peer_id" and "peer". Comparing the decoded value proves that
  // the escapes mean the original bytes, not merely that they look as expected.
  EXPECT_EQ(parsed->members.at(3).value.text, nasty);
}

TEST(HostEvent, FloatsTakeTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values gain ".0": 12 is first written as 12 and becomes 12.0. 1e6 lies in the range of
  // plain decimals, so it is 1000000.0 and not 1e+06. The values that are not finite become a bare
  // null without a suffix.
  const Case cases[] = {
      {12, "12.0"},          {12.5, "12.5"},      {0, "0.0"},
      {0.1, "0.1"},          {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},        {std::nan(""), "null"}, {-std::numeric_limits<double>::infinity(), "null"},
      {1e6, "1000000.0"},    {123456.789, "123456.789"}, {0.00025, "0.00025"},
  };
  for (const auto& c : cases) {
    // ClipPull serves as the carrier because its ms is a double and the last field, so the number
    // stands right before the closing brace.
    const auto out = json_of(ClipPull{D, "P", "ok", 0, true, c.value});
    // The comma, the key and the brace enclose the number on both sides; extra digits or a missing
    // ".0" cannot slip through the suffix comparison.
    const std::string tail = std::string(",\"ms\":") + c.text + "}";
    EXPECT_TRUE(out.ends_with(tail)) << out;
  }
  // Large and small magnitudes stay JSON numbers that read back the same.
  for (const double v : {1e21, 1.5e-7, 123456789012345678.0, 1e300, 5e-324}) {
    const auto out = json_of(ClipPull{D, "P", "ok", 0, true, v});
    // Five is the length of the key with its quotation marks and colon, so at is the first
    // character of the number.
    const auto at = out.find("\"ms\":") + 5;
    // The 1 taken off is the object's closing brace.
    const std::string number = out.substr(at, out.size() - at - 1);
    // A number alone is a complete JSON text, so this checks its notation without the object
    // around it.
    auto parsed = companion::parse_json(number);
    ASSERT_TRUE(parsed) << number;
    double back = 0;
    // The result code need not be looked at: if nothing can be read, back stays 0, which equals
    // none of the values in the list.
    std::from_chars(number.data(), number.data() + number.size(), back);
    // Exact equality is intended, since the shortest form must give back the same double. That
    // holds even for 5e-324, the smallest positive one.
    EXPECT_EQ(back, v) << number;
  }
}

TEST(HostEvent, APathThatIsNotUnicodeCannotBeWritten) {
  // Bytes that are no UTF-8 on Linux; an unpaired surrogate on Windows.
  Path bad;
  // Outside a template the branch not taken must still compile. It does, because a path can be
  // built from either kind of string on both platforms.
  if constexpr (std::is_same_v<Path::value_type, wchar_t>) {
    // 0xD800 is the first half of a surrogate pair, and the full stop after it is no second half.
    bad = Path(std::wstring(L"/in/") + wchar_t(0xD800) + L".jpg");
  } else {
    bad = Path(std::string("/in/\xff\xfe.jpg"));
  }
  // field is the JSON key that the error must name, which is "folder" for two of the backup events
  // and "path" elsewhere.
  struct Case {
    HostEvent event;
    const char* field;
  };
  // Has a row for each event struct in the header with a Path member of its own. The path of
  // StreamRecording is a std::string and therefore cannot fail this way.
  const Case cases[] = {
      {File{D, std::nullopt, bad, 1, "h", 0}, "path"},
      {BackupItem{D, "P", bad, 1}, "path"},
      {BackupStarted{D, "P", bad, 1}, "folder"},
      {BackupDone{D, "P", bad, 1, 0, 1, 1, 1}, "folder"},
      {Capture{1, "photo", "done", std::nullopt, std::nullopt, std::nullopt, bad, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt},
       "path"},
      {OpenRequest{"o", D, "P", "file", "t", bad, "r", "v"}, "path"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, because a failed call leaves an unfinished object behind.
    std::string out;
    auto r = serialize_host_event(c.event, out);
    // Must stop the test if the call succeeds, since error() may only be read from a result that
    // holds an error.
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error().field, c.field);
  }
  // A text field with the same bytes is written with U+FFFD instead.
  EXPECT_EQ(json_of(Revoked{"\xff"}), "{\"ev\":\"revoked\",\"peer_id\":\"\xEF\xBF\xBD\"}");
}

TEST(HostEvent, EditSessionListsAlone) {
  // Filled beforehand so that a serializer that overwrote its output, instead of adding to it,
  // would be noticed.
  std::string out = "x";
  ASSERT_TRUE(serialize_edit_session({}, out));
  EXPECT_EQ(out, "x[]");  // appends
  // Needed because the next call appends too; the old "x[]" would otherwise stand before the new
  // array.
  out.clear();
  EditSessionView v{"i", "n", "p", D, "P", std::nullopt, 1, std::nullopt, 3, "open", true};
  ASSERT_TRUE(serialize_edit_session({v}, out));
  // The answer is a bare array without "ev", unlike the Edits event, which wraps the same objects
  // in "sessions".
  EXPECT_EQ(out,
            R"([{"id":"i","name":"n","path":"p","peer_id":"K7Q2M4X9B3C5D6F8G2H4J6K8LM","peer":"P","app":null,"opened_ms":1,"saved_ms":null,"synced_ms":3,"state":"open","missing":true}])");
}

}  // namespace
}  // namespace velkrin::host::events
