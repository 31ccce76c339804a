/*
 * Runs ParseOptions, IsIsoDate, HttpOptions and BuildConf on fixed inputs and compares what comes
 * out, from the values of the options to the usage text and the errors byte for byte. Four of the
 * tests loop over a table of cases and print the case that fails. Arguments go straight to
 * ParseOptions, with no process started; only the test of the client certificate writes files and
 * sets the environment. kUsage repeats the usage text in full, so a change to the option table or
 * its help texts has to be made in both places.
 */
#include "main/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/scratch_dir.h"
#include "testing/tls_server.h"

namespace threadlink {
namespace {

// The options stand in the order of their names, not of their declaration, so a new one goes in
// its alphabetical place: -es comes after -dry-run and before -esType. A default is shown only
// when it is not zero, false or empty, which is why -step says (default 100) and -from says
// nothing. The first line holds the program name that the tests pass.
const std::string kUsage =
    "Usage of ./threadlink:\n"
    "  -aws-region REGION\n"
    "    \tSign every request with AWS Signature Version 4 for this region (an Amazon OpenSearch Service domain or a Serverless collection), with credentials from the AWS chain: the environment, a web identity, ~/.aws, a container's or the instance's\n"
    "  -aws-service NAME\n"
    "    \tWith -aws-region: the service the requests are signed for, es (a domain) or aoss (a Serverless collection); given alone, the region comes from AWS_REGION, AWS_DEFAULT_REGION or the profile (default \"es\")\n"
    "  -cacert FILE\n"
    "    \tPEM file of the certificate authorities to trust, in place of the system's\n"
    "  -cert FILE\n"
    "    \tPEM file of the client certificate, with its chain, for a cluster that asks for one; its private key too, unless -key names another file\n"
    "  -changes-only\n"
    "    \tWrite back only the documents whose topic the run changes (for repeat and nightly runs); the index is refreshed first, so that the run reads what is stored\n"
    "  -checkpoint FILE\n"
    "    \tRead only what the index took since the run that saved this file (everything when there is none), write back only what changes, and save the file anew when the run ends well (for nightly runs)\n"
    "  -cloud-id ID\n"
    "    \tThe Cloud ID of an Elastic Cloud deployment, in place of -es: the cluster's HTTPS URL is read from it\n"
    "  -dry-run\n"
    "    \tRead and decide as usual, but send no bulk request; the log ends with what a run would have done\n"
    "  -es string\n"
    "    \tElasticsearch URL (default \"http://127.0.0.1:9200\")\n"
    "  -esType string\n"
    "    \tElasticsearch document type (default \"post\")\n"
    "  -follow SECONDS\n"
    "    \tFollow the index as a service: with -checkpoint, repair what arrives again and again, a "
    "cycle every this many seconds (a decimal number, at least 0.1), until SIGTERM or SIGINT\n"
    "  -from int\n"
    "    \tScroll from\n"
    "  -ghosts\n"
    "    \tThread what reply links leave out: the replies under a parent the index lacks (under a placeholder), loops of replies (cut above their oldest)\n"
    "  -index string\n"
    "    \tElasticsearch index (default \"dide\")\n"
    "  -key FILE\n"
    "    \tPEM file of the private key of -cert; the passphrase of an encrypted key comes from THREADLINK_KEY_PASSWORD\n"
    "  -lean-read\n"
    "    \tWith -changes-only or -checkpoint: the pages bring only the fields that decide threads, "
    "and the documents written are fetched whole just before (for an index far from the tool: a "
    "tenth of the bytes, more work for the nodes)\n"
    "  -metrics ADDR\n"
    "    \tServe the figures of the run or the follower over HTTP while it runs, at this address "
    "(127.0.0.1:9465, [::1]:9465, or :9465 for every address; port 0: one the kernel picks): GET "
    "/metrics for Prometheus, GET /healthz for a health check\n"
    "  -metrics-file FILE\n"
    "    \tWhen the process ends, write the figures of -metrics and the exit status to this file "
    "(replaced whole), in the text format of node_exporter's textfile collector (for nightly runs)\n"
    "  -progress\n"
    "    \tOn a terminal, keep a status line at the bottom while the run goes on (the phase, how far, the rate, the time left) (default true)\n"
    "  -rate int\n"
    "    \tAt most this many documents a second, each counted when read and when written, over all workers (0, the default: no limit)\n"
    "  -report FILE\n"
    "    \tWrite the archive's thread health before the run and after it to this file, as one HTML page\n"
    "  -retry-for SECONDS\n"
    "    \tHow long one request may keep failing while the cluster is busy or out of reach (429, 502, 503, 504, a dropped connection) before the run gives up on it, tried again after growing pauses (0: try each request once) (default 300)\n"
    "  -since string\n"
    "    \tRepair only what is dated at or after this ISO 8601 date or date-time, with the older messages its threads reach\n"
    "  -step int\n"
    "    \tScroll step (default 100)\n"
    "  -subjects\n"
    "    \tJoin a top post whose subject has a reply prefix (Re:, Fwd:, ...) to the thread of the latest earlier one of its subject and conference, at most 30 days older\n"
    "  -version\n"
    "    \tPrint the version and the engines it knows, and end\n"
    "  -workers int\n"
    "    \tConnections to read and write over at once, from 1 to 64: the search is read as that many sliced scrolls (default 1)\n"
    "-es takes the URLs of several nodes of one cluster, separated by commas: the workers spread\n"
    "their connections over them, and a node that cannot be reached is left out for a while.\n"
    "Exit status, alike for a run, a -checkpoint run and -follow: 0 when everything was\n"
    "counted, read and written (a follower: stopped between cycles or while it waited for the\n"
    "cluster); 1 when the run stopped before writing (a failed page, or what can never pass,\n"
    "said at once: a missing index, a URL or checkpoint file that cannot be used); 2 for the\n"
    "command line; 3 when the run went to its end but the count or some writes failed (its\n"
    "last log line tells how many); 130 and 143 when SIGINT or SIGTERM stopped it (no new\n"
    "batch is sent, those in flight are answered; the threads written stand whole, and\n"
    "another run finishes the repair).\n";

// Each case pairs arguments with the Options they should lead to. The number cases show the
// prefixes: 0x20 is 2 * 16 = 32, and 010 is octal, so 8. A repeated -index keeps the last value,
// b, and plain words after the options are let through. In "-from", "-5" the second word is the
// value of -from and not an option.
TEST(OptionsTest, ValuesAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    // Written by position: es, index, esType, step, from, cacert, dry_run, since, then workers,
    // ghosts, subjects, version, progress, report, changes_only and checkpoint. Members left out
    // at the end keep their defaults, so a case lists them only as far as the one it needs.
    Options want;
  } cases[] = {
      {{}, {"http://127.0.0.1:9200", "dide", "post", 100, 0, "", false, ""}},
      {{"-step=50", "-from", "200"}, {"http://127.0.0.1:9200", "dide", "post", 50, 200, "", false, ""}},
      {{"-index", "foo", "extra", "words"}, {"http://127.0.0.1:9200", "foo", "post", 100, 0, "", false, ""}},
      {{"-step", "0x20"}, {"http://127.0.0.1:9200", "dide", "post", 32, 0, "", false, ""}},
      {{"-step", "010"}, {"http://127.0.0.1:9200", "dide", "post", 8, 0, "", false, ""}},
      {{"--es=http://es:9200", "-esType", "msg", "-from", "-5"},
       {"http://es:9200", "dide", "msg", 100, -5, "", false, ""}},
      {{"-index", "a", "-index", "b"}, {"http://127.0.0.1:9200", "b", "post", 100, 0, "", false, ""}},
      {{"-ghosts"}, {"http://127.0.0.1:9200", "dide", "post", 100, 0, "", false, "", 1, true, false}},
      {{"-subjects", "-ghosts=false"},
       {"http://127.0.0.1:9200", "dide", "post", 100, 0, "", false, "", 1, false, true}},
      {{"-report", "health.html"},
       {"http://127.0.0.1:9200", "dide", "post", 100, 0, "", false, "", 1, false, false, false, true,
        "health.html"}},
      {{"-checkpoint", "nightly.json", "-workers", "4"},
       {"http://127.0.0.1:9200", "dide", "post", 100, 0, "", false, "", 4, false, false, false, true,
        "", false, "nightly.json"}},
      {{"-rate", "2500", "-workers", "4"}, [] {
         // Later fields are set by name, in a lambda called on the spot, which saves listing
         // everything before them.
         Options o;
         o.rate = 2500;
         o.workers = 4;
         return o;
       }()},
      {{"-rate=0"}, {}},
      {{"-changes-only", "-lean-read"}, [] {
         // -lean-read needs company: alone it is refused, as the table of errors below shows.
         Options o;
         o.changes_only = o.lean = true;
         return o;
       }()},
      {{"-metrics", "[::1]:9465", "-metrics-file", "/var/lib/node_exporter/threadlink.prom"}, [] {
         // The path is only copied as text; parsing does not open the file.
         Options o;
         o.metrics_address = "[::1]:9465";
         o.metrics_file = "/var/lib/node_exporter/threadlink.prom";
         return o;
       }()},
      {{"-metrics", ":0"}, [] {
         // A bare port is an address too, and port 0 passes. The text stays ":0", since no port is
         // picked while parsing.
         Options o;
         o.metrics_address = ":0";
         return o;
       }()},
  };
  for (const auto& c : cases) {
    std::string out;
    auto o = ParseOptions("./threadlink", c.args, &out);
    ASSERT_TRUE(o.has_value()) << ::testing::PrintToString(c.args) << out;
    // The fields are compared one by one, so a member of want counts only if it has a line here.
    EXPECT_EQ(o->es, c.want.es);
    EXPECT_EQ(o->index, c.want.index);
    EXPECT_EQ(o->esType, c.want.esType);
    EXPECT_EQ(o->step, c.want.step);
    EXPECT_EQ(o->from, c.want.from);
    EXPECT_EQ(o->cacert, c.want.cacert);
    EXPECT_EQ(o->ghosts, c.want.ghosts);
    EXPECT_EQ(o->checkpoint, c.want.checkpoint);
    EXPECT_EQ(o->subjects, c.want.subjects);
    EXPECT_EQ(o->report, c.want.report);
    EXPECT_EQ(o->workers, c.want.workers);
    EXPECT_EQ(o->rate, c.want.rate);
    EXPECT_EQ(o->lean, c.want.lean);
    EXPECT_EQ(o->metrics_address, c.want.metrics_address);
    EXPECT_EQ(o->metrics_file, c.want.metrics_file);
    EXPECT_EQ(o->metrics, nullptr);  // made by the run, not the command line
    EXPECT_EQ(out, "");
  }
}

// Each case must fail with its message, a line break and the whole usage text. Unknown flags and
// malformed numbers fail while parsing, the other errors in the checks of ParseOptions. The rest
// of a case is kept valid, so that the check meant is the one that answers: -workers 4 is within
// its range, so -from 10 is what is refused, and 2024-03-01 is a real date, so the clash of -since
// with -checkpoint is reported.
TEST(OptionsTest, UsageTextAndErrorsByteForByte) {
  struct Case {
    std::vector<std::string> args;
    // The number of twenty nines is above the largest int64_t, 9223372036854775807, so its error
    // is "value out of range", while "abc" gives "invalid syntax".
    std::string message;  // printed before the usage text; empty for help
  } cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"--help"}, ""},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-index"}, "flag needs an argument: -index"},
      {{"-step", "abc"},
       "invalid value \"abc\" for flag -step: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"-from", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -from: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"---step=1"}, "bad flag syntax: ---step=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-step", "0"},
       "invalid value \"0\" for flag -step: the scroll step must be greater than zero"},
      {{"-step=-3"},
       "invalid value \"-3\" for flag -step: the scroll step must be greater than zero"},
      {{"-since", "yesterday"},
       "invalid value \"yesterday\" for flag -since: not an ISO 8601 date or date-time "
       "(2024-03-01, 2024-03-01T10:20:30Z)"},
      {{"-workers", "0"},
       "invalid value \"0\" for flag -workers: the number of workers must be from 1 to 64"},
      {{"-workers", "-2"},
       "invalid value \"-2\" for flag -workers: the number of workers must be from 1 to 64"},
      {{"-workers", "65"},
       "invalid value \"65\" for flag -workers: the number of workers must be from 1 to 64"},
      {{"-workers", "four"},
       "invalid value \"four\" for flag -workers: strconv.ParseInt: parsing \"four\": invalid syntax"},
      {{"-workers", "4", "-from", "10"},
       "invalid value \"10\" for flag -from: the sliced scrolls of -workers have no common offset"},
      {{"-checkpoint", "nightly.json", "-since", "2024-03-01"},
       "flag -checkpoint cannot be used with -since: a checkpoint reads what was written since the "
       "last run, whatever its date"},
      {{"-from", "100", "-checkpoint", "nightly.json"},
       "flag -checkpoint cannot be used with -from: a checkpoint reads what was written since the "
       "last run, whatever its date"},
      {{"-lean-read"},
       "flag -lean-read needs -changes-only or -checkpoint: a run that writes everything back needs "
       "every document whole"},
      {{"-rate", "-5"},
       "invalid value \"-5\" for flag -rate: a number of documents a second cannot be below zero "
       "(0: no limit)"},
      {{"-rate", "fast"},
       "invalid value \"fast\" for flag -rate: strconv.ParseInt: parsing \"fast\": invalid syntax"},
      {{"-since", "2023-02-29"},
       "invalid value \"2023-02-29\" for flag -since: not an ISO 8601 date or date-time "
       "(2024-03-01, 2024-03-01T10:20:30Z)"},
      {{"-index", "dide", "extra", "-dry-run"},
       "flag -dry-run comes after \"extra\", where the options end: it would not be used (put the "
       "options before any other word)"},
      {{"-index", ""},
       "invalid value \"\" for flag -index: an empty name would read and write every index of the "
       "cluster"},
      {{"-key", "client.key"},
       "flag -key needs -cert: a private key is presented only with its certificate"},
      {{"-metrics", "9465"},
       "invalid value \"9465\" for flag -metrics: no port (HOST:PORT: 127.0.0.1:9465, [::1]:9465, "
       "or :9465 for every address)"},
      {{"-metrics", "127.0.0.1:http"},
       "invalid value \"127.0.0.1:http\" for flag -metrics: the port \"http\" is not a number from 0 "
       "to 65535 (HOST:PORT: 127.0.0.1:9465, [::1]:9465, or :9465 for every address)"},
      {{"-metrics"}, "flag needs an argument: -metrics"},
      {{"-cert", "/nonexistent/client.crt"},
       "invalid value \"/nonexistent/client.crt\" for flag -cert: open /nonexistent/client.crt: "
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto o = ParseOptions("./threadlink", c.args, &out);
    // Help returns no options either: -h leaves nothing to run with, just as an error does.
    EXPECT_FALSE(o.has_value()) << ::testing::PrintToString(c.args);
    // Help prints the usage text alone, without an empty line before it, hence the two forms.
    EXPECT_EQ(out, c.message.empty() ? kUsage : c.message + "\n" + kUsage)
        << ::testing::PrintToString(c.args);
  }
}

// Checks IsIsoDate on its own, then that a good -since goes through ParseOptions and BuildConf as
// it was typed. The refused texts include many that are nearly right: a month of one digit, a day
// its month lacks, the hour 24, a blank in place of the T. 1900 can be divided by 100 but not by
// 400, so it has no 29 February, while 2000 has one.
TEST(OptionsTest, SinceTakesIsoDatesAndDateTimes) {
  struct Case {
    // A good date with something after it is refused as a whole, be it junk behind the zone or the
    // quote and braces that would end a JSON string. now-1d is date math that Elasticsearch knows,
    // and it is refused as well.
    const char* text;
    bool valid;
  } cases[] = {
      {"2024-03-01", true},
      {"2024-02-29", true},  // a leap year
      {"2000-02-29", true},
      {"2015-01-01T00:00", true},
      {"2015-01-01T23:59:59", true},
      {"2015-01-01T10:20:30.5", true},
      {"2015-01-01T10:20:30.123456789Z", true},
      {"2015-01-01T10:20:30+03:00", true},
      {"2015-01-01T10:20:30-0530", true},
      {"2015-01-01T10:20Z", true},
      {"", false},
      {"2024", false},
      {"2024-3-01", false},
      {"2024-13-01", false},
      {"2024-00-10", false},
      {"2024-04-31", false},
      {"1900-02-29", false},  // not a leap year
      {"2024-03-01T", false},
      {"2024-03-01T24:00", false},
      {"2024-03-01T10:60", false},
      {"2024-03-01T10:20:61", false},
      {"2024-03-01T10:20:30.", false},
      {"2024-03-01T10:20:30+3", false},
      {"2024-03-01 10:20:30", false},
      {"2024-03-01T10:20:30Zjunk", false},
      {"2024-03-01\"}}", false},
      {"now-1d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIsoDate(c.text), c.valid) << c.text;
  std::string out;
  auto o = ParseOptions("./threadlink", {"-since", "2024-03-01T10:20:30Z", "-dry-run"}, &out);
  ASSERT_TRUE(o.has_value()) << out;
  EXPECT_EQ(o->since, "2024-03-01T10:20:30Z");
  EXPECT_TRUE(o->dry_run);
  EXPECT_EQ(BuildConf(*o).Since, "2024-03-01T10:20:30Z");
  EXPECT_EQ(BuildConf(*o).Workers, 1);
  // The highest count allowed, with an offset of 0 given outright: this passes, since the offset
  // is checked by its value.
  o = ParseOptions("./threadlink", {"-workers", "64", "-from", "0"}, &out);
  ASSERT_TRUE(o.has_value()) << out;
  EXPECT_EQ(BuildConf(*o).Workers, 64);
}

// With figures to keep, every exchange of the run's clients is counted in them; without, the
// clients have no hook.
TEST(OptionsTest, TheFiguresCountTheExchangesOfTheHttpOptions) {
  Options o;
  EXPECT_FALSE(HttpOptions(o).on_exchange);
  o.metrics = std::make_shared<service::Metrics>("test");
  // Built anew after o.metrics is set, as the options made before it have no hook.
  const platform::http::Options http = HttpOptions(o);
  ASSERT_TRUE(http.on_exchange);
  http.on_exchange("page", 200);
  // 0 is no HTTP status: such an exchange is counted as failed, while the 200 before it counts as
  // ok.
  http.on_exchange("page", 0);
  // The whole map is compared, so a count under another name or result would fail the test too.
  // The two calls give two keys with 1 each.
  EXPECT_EQ(o.metrics->Take().requests,
            (std::map<std::pair<std::string, std::string>, uint64_t>{{{"page", "failed"}, 1},
                                                                     {{"page", "ok"}, 1}}));
}

// Help returns no options, so only the output is looked at. The program name must appear with its
// path, as it was passed.
TEST(OptionsTest, UsageNamesTheProgramAsInvoked) {
  std::string out;
  ParseOptions("/usr/local/bin/threadlink", {"-h"}, &out);
  EXPECT_EQ(out.substr(0, out.find('\n')), "Usage of /usr/local/bin/threadlink:");
}

// What -cert and -key read reaches the run's HTTP options as it was read, with the passphrase of
// THREADLINK_KEY_PASSWORD; without -cert, nothing of them does, whatever the environment holds.
TEST(OptionsTest, ClientCertificateReachesTheHttpOptions) {
  test_support::ScratchDir scratch("options-cert");
  ASSERT_FALSE(scratch.path().empty());
  // An authority made for this test issues alice's certificate and key, so the pair belongs
  // together and passes the match in ReadClientCertificate.
  const test_support::Authority ca;
  const auto alice = ca.IssueClient("alice");
  const std::string pass = "opt-passphrase";
  // Writes the text into the scratch directory and returns the path. It uses EXPECT_TRUE because a
  // fatal ASSERT_TRUE returns void, which a lambda that returns a string cannot do.
  const auto file = [&](const std::string& name, const std::string& text) {
    const std::string path = scratch.path() + "/" + name;
    EXPECT_TRUE(test_support::WriteFile(path, text));
    return path;
  };
  const std::string cert = file("alice.crt", alice.cert_pem);
  const std::string key = file("alice.key", alice.key_pem);
  // For -cert without -key: one file with the certificate first and the key after it.
  const std::string both = file("alice.pem", alice.cert_pem + alice.key_pem);
  const std::string locked_pem = test_support::Authority::EncryptedKey(alice.key_pem, pass);
  const std::string locked = file("locked.key", locked_pem);
  // With the joined file both PEM fields hold its whole text, certificate and key, because both
  // are read from the same path. The locked key arrives still encrypted, with its passphrase
  // beside it. A plain key is read even when a passphrase is set, and the passphrase is passed on
  // all the same. The last case has no -cert, so the passphrase is not picked up.
  struct Case {
    std::vector<std::string> args;
    std::string passphrase;  // THREADLINK_KEY_PASSWORD; empty: unset
    std::string cert_pem, key_pem, key_password;
  } cases[] = {
      {{"-cert", cert, "-key", key}, "", alice.cert_pem, alice.key_pem, ""},
      {{"-cert", both}, "", alice.cert_pem + alice.key_pem, alice.cert_pem + alice.key_pem, ""},
      {{"-key", locked, "-cert", cert}, pass, alice.cert_pem, locked_pem, pass},
      {{"-cert", cert, "-key", key}, pass, alice.cert_pem, alice.key_pem, pass},
      {{}, pass, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Done for each case, and unset rather than left alone, so that a value from the shell that
    // runs the tests cannot reach a case that expects none.
    if (c.passphrase.empty()) {
      unsetenv("THREADLINK_KEY_PASSWORD");
    } else {
      setenv("THREADLINK_KEY_PASSWORD", c.passphrase.c_str(), 1);
    }
    std::string out;
    auto o = ParseOptions("./threadlink", c.args, &out);
    // Stands before the assertion: ASSERT_TRUE leaves the test when it fails, and the variable
    // would stay set for the tests after it.
    unsetenv("THREADLINK_KEY_PASSWORD");
    ASSERT_TRUE(o.has_value()) << out;
    EXPECT_EQ(out, "");
    const platform::http::Options http = HttpOptions(*o);
    EXPECT_EQ(http.client_cert, c.cert_pem);
    EXPECT_EQ(http.client_key, c.key_pem);
    EXPECT_EQ(http.key_password, c.key_password);
    // The subject is read from the certificate, so it is empty when the case has none.
    EXPECT_EQ(o->cert_subject, c.cert_pem.empty() ? "" : "CN=alice");
  }
}

// The two numbers differ, as do the three texts, so fields that changed places on the way from
// Options to Conf would be noticed.
TEST(OptionsTest, BuildConf) {
  Conf c = BuildConf({"http://h:1", "i", "t", 7, 9, "", false, ""});
  EXPECT_EQ(c.ES.Host, "http://h:1");
  EXPECT_EQ(c.ES.Index, "i");
  EXPECT_EQ(c.ES.Type, "t");
  EXPECT_EQ(c.Step, 7);
  EXPECT_EQ(c.From, 9);
  // Nothing in these Options names a scroll, so the id must come out empty.
  EXPECT_EQ(c.ScrollID, "");
}

}  // namespace
}  // namespace threadlink
