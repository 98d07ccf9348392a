// triepack run as a child process: trieq answers, dumps and checks the packed
// file as it does the image; triepack refuses what trieq refuses, with the
// same words; its output is replaced safely; damaged packed files are refused.

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "test_support.h"

namespace {

// Runs the command-line tools as child processes and compares their exit codes, output and files.
// A test makes its own temporary directory, turns entry lines into an image with strtrie or
// seqtrie, packs it with triepack and puts the same questions to trieq on both files. The answers
// on the image are the expected ones for the packed file, so few results are spelt out by hand.
// Key ids belong to the packed form alone and are compared with the order of the dump instead. The
// refusal tests alter the bytes of a good file and compare messages and exit codes.
const std::string kTriepack = TRIEPACK_PATH;
const std::string kTrieq = TRIEQ_PATH;
const std::string kStrtrie = STRTRIE_PATH;
const std::string kSeqtrie = SEQTRIE_PATH;

// The tool's path becomes argv[0] and the arguments follow it; input is what the child reads on
// standard input, nothing by default.
ProcessResult run(const std::string& tool, const std::vector<std::string>& arguments, const std::string& input = "") {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.stdin_data = input;
    return run_process(argv, options);
}

// Leaves NAME.txt and NAME.da in the directory and returns the path of the latter. A second build
// under the same name overwrites both. A failed build is recorded with EXPECT, so the path is
// returned even then and the caller goes on.
std::string build(const std::string& tool, const TempDir& dir, const std::string& name, const std::string& lines) {
    write_file(dir.file(name + ".txt"), lines);
    ProcessResult built = run(tool, {dir.file(name + ".txt"), dir.file(name + ".da")});
    EXPECT_EQ(built.exit_code, 0) << built.err;
    return dir.file(name + ".da");
}

// Returns the path it was given for the packed file, so that a call can stand inside another
// expression.
std::string pack(const std::string& image, const std::string& packed) {
    ProcessResult packing = run(kTriepack, {image, packed});
    EXPECT_EQ(packing.exit_code, 0) << packing.err;
    // Joining the two streams tests with one comparison that a successful run prints nothing at
    // all.
    EXPECT_EQ(packing.out + packing.err, "");
    return packed;
}

// Entry lines of random text keys: blanks, tabs and high bytes inside, keys
// that are prefixes of others, one-byte keys.
std::string text_lines(std::mt19937& random, size_t count) {
    // Seven bytes and no line feed among them, since that would end the entry line in the middle
    // of a key.
    static const std::string kBytes = "ab \t\x7f\x80\xff";
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        std::string key(1 + random() % 6, 'a');
        for (char& c : key) c = kBytes[random() % kBytes.size()];
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.erase(0, 1);
        // A key drawn as blanks alone has been stripped to the empty key by now; it is kept and
        // becomes a line with just a value.
        keys.push_back(key);
    }
    // Drawn keys can repeat, and the strip above makes more of them equal. Removing the repeats
    // means that the result may have fewer than count lines, in byte order.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::string lines;
    // The empty key is written without the separating blank: "7" for the empty key, "7 a" for the
    // key "a".
    for (const std::string& key : keys) lines += std::to_string(random() % 100000) + (key.empty() ? "" : " " + key) + "\n";
    return lines;
}

// seqtrie entry lines whose integers have the bytes 0x00 and 0xFF.
std::string sequence_lines(std::mt19937& random, size_t count) {
    // In four bytes, lowest first, 255 is FF 00 00 00 and -256 is 00 FF FF FF, so the keys mix the
    // two extreme byte values in different places.
    static const char* kIntegers[] = {"0", "-1", "255", "256", "-256", "17", "65535"};
    std::string lines;
    for (size_t i = 0; i < count; ++i) {
        lines += std::to_string(random() % 1000);
        // Zero to three integers out of seven make at most 1 + 7 + 49 + 343 = 400 different keys,
        // so 2000 lines are sure to repeat some. Unlike text_lines, this leaves the repeats and
        // the drawn order for seqtrie to deal with.
        for (size_t n = random() % 4; n > 0; --n) lines += std::string(" ") + kIntegers[random() % 7];
        lines += "\n";
    }
    return lines;
}

// Queries: every key of the dump, each with a byte more and less, and strangers.
std::string queries_of(const std::string& dump, bool sequences) {
    // Both lists begin with an empty line, which asks for the empty key. The number 99 is not
    // among the integers that sequence_lines draws from.
    std::string queries = sequences ? "\n0\n-1 -1\n99 99\n" : "\nzz\n\xff\n";
    size_t start = 0;
    while (start < dump.size()) {
        // The dump must end with a line feed. Without it end would be npos, end + 1 would wrap to
        // 0, and the loop would start again from the first line.
        size_t end = dump.find('\n', start);
        std::string line = dump.substr(start, end - start);
        start = end + 1;
        // The first blank ends the value and later ones belong to the key: "5 a b" gives "a b". A
        // line without a blank is the entry of the empty key.
        size_t blank = line.find(' ');
        std::string key = blank == std::string::npos ? "" : line.substr(blank + 1);
        queries += key + "\n" + key + (sequences ? " 0" : "a") + "\n";
        // The empty key has no last byte to drop, and size() - 1 would wrap. Sequences are left
        // out because cutting a character spoils the number: "-1" would become "-", which is no
        // integer.
        if (!key.empty() && !sequences) queries += key.substr(0, key.size() - 1) + "\n";
    }
    return queries;
}

// The keys of a dump's entry lines, in their order (the text after the value).
std::vector<std::string> keys_of_dump(const std::string& dump) {
    // The index of a key in the result is its line in the dump, counted from 0, which is what the
    // callers take for its id. Like queries_of, this needs a dump whose last line is ended.
    std::vector<std::string> keys;
    for (size_t start = 0; start < dump.size();) {
        size_t end = dump.find('\n', start);
        std::string line = dump.substr(start, end - start);
        start = end + 1;
        size_t blank = line.find(' ');
        keys.push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return keys;
}

// trieq --id gives each key its place in the dump; --key the key of each
// place, and "not found" past the last.
void expect_ids_in_dump_order(const std::string& packed, const std::string& dump, bool sequences) {
    std::vector<std::string> keys = keys_of_dump(dump);
    std::string key_queries, id_queries, ids_expected, keys_expected;
    // For the dump "5 a", "6 b" the key queries "a", "b" expect the ids 0 and 1, and the id
    // queries 0, 1, 2 expect "a", "b" and "not found". The values 5 and 6 play no part.
    for (size_t id = 0; id < keys.size(); ++id) {
        key_queries += keys[id] + "\n";
        ids_expected += keys[id] + "\t" + std::to_string(id) + "\n";
        id_queries += std::to_string(id) + "\n";
        keys_expected += std::to_string(id) + "\t" + keys[id] + "\n";
    }
    // One id past the last key. With an empty dump this is id 0, the sole query.
    id_queries += std::to_string(keys.size()) + "\n";
    keys_expected += std::to_string(keys.size()) + "\tnot found\n";
    std::vector<std::string> by_key{"--id", packed}, by_id{"--key", packed};
    if (sequences) {
        by_key.insert(by_key.begin(), "--seq");
        by_id.insert(by_id.begin(), "--seq");
    }
    ProcessResult ids = run(kTrieq, by_key, key_queries);
    EXPECT_EQ(ids.exit_code, 0) << ids.err;
    EXPECT_EQ(ids.out, ids_expected);
    ProcessResult restored = run(kTrieq, by_id, id_queries);
    // The status is 1 although the keys were restored, because the id added past the end is not
    // found.
    EXPECT_EQ(restored.exit_code, 1) << restored.err;
    EXPECT_EQ(restored.out, keys_expected);
}

// Asks the image and the packed file the same queries in three modes, then tests what has no
// counterpart on the image: the ids and the report on the packed form. The image must come first
// in the arguments; its dump supplies the queries, the key order and the key count.
void expect_same_answers(const std::string& image, const std::string& packed, bool sequences) {
    std::vector<std::string> seq = sequences ? std::vector<std::string>{"--seq"} : std::vector<std::string>{};
    std::vector<std::string> dump_arguments = seq;
    dump_arguments.push_back("--dump");
    // The lambda works on a copy, so dump_arguments itself stays without a file name.
    ProcessResult dump = run(kTrieq, [&] { auto a = dump_arguments; a.push_back(image); return a; }());
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    const std::string queries = queries_of(dump.out, sequences);
    for (const char* mode : {"", "--prefix", "--dump"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> arguments = seq;
        // The empty mode stands for plain lookup. It must add no argument, since an empty string
        // would reach trieq as a word of its own.
        if (*mode) arguments.push_back(mode);
        std::vector<std::string> on_image = arguments, on_packed = arguments;
        on_image.push_back(image);
        on_packed.push_back(packed);
        ProcessResult expected = run(kTrieq, on_image, queries);
        ProcessResult answered = run(kTrieq, on_packed, queries);
        EXPECT_EQ(answered.exit_code, expected.exit_code);
        EXPECT_EQ(answered.out, expected.out);
        EXPECT_EQ(answered.err, expected.err);
    }
    expect_ids_in_dump_order(packed, dump.out, sequences);
    ProcessResult checked = run(kTrieq, {"--check", packed});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
    // rfind with position 0 can match at the start alone, so this is a test for a prefix.
    EXPECT_EQ(checked.out.rfind("sound: yes\nform: packed\n", 0), 0u) << checked.out;
    // A dump has one line for a key, so its line feeds count the keys.
    size_t keys = static_cast<size_t>(std::count(dump.out.begin(), dump.out.end(), '\n'));
    // The line feeds on both sides make the whole line match; without the last one a count of 12
    // would also be found in 123.
    EXPECT_NE(checked.out.find("\nkeys: " + std::to_string(keys) + "\n"), std::string::npos) << checked.out;
}

TEST(TriepackProcess, TrieqAnswersThePackedFileAsTheImage) {
    TempDir dir;
    // The fixed seed makes a failing case come back on the next run.
    std::mt19937 random(5);
    struct Case {
        std::string name;
        std::string tool;
        std::string lines;
        bool sequences;
    };
    // The elements of a braced list are evaluated from left to right, so the random text is drawn
    // before the random sequences. A new case that draws from random changes the data of the cases
    // after it.
    const std::vector<Case> cases = {
        {"one key", kStrtrie, "7 a\n", false},
        {"the empty key and its extensions", kStrtrie, "1\n2 a\n3 ab\n", false},
        {"sample words", kStrtrie, read_file(EXAMPLES_DIR "/words.txt"), false},
        {"random text", kStrtrie, text_lines(random, 2000), false},
        {"sample n-grams", kSeqtrie, read_file(EXAMPLES_DIR "/ngrams.txt"), true},
        {"random sequences", kSeqtrie, sequence_lines(random, 2000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the file names, so one case overwrites the files of the case before it.
        std::string image = build(c.tool, dir, "keys", c.lines);
        std::string packed = pack(image, dir.file("keys.pk"));
        expect_same_answers(image, packed, c.sequences);
        // A packed file is packed again into the same bytes.
        pack(packed, dir.file("again.pk"));
        // Packing takes a packed file as input too, and the result must not depend on which of the
        // two forms it was read from.
        EXPECT_EQ(read_file(dir.file("again.pk")), read_file(packed));
    }
}

// Bare keys in any order, repeated, with CR LF and LF line ends, an empty
// line and a last line without its line feed: packed as the sorted set, each
// key's value its rank.
TEST(TriepackProcess, BareKeysArePackedWithTheirIds) {
    TempDir dir;
    std::mt19937 random(17);
    std::string unsorted;
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) {
        std::string key(random() % 7, 'a');
        // The remainder by 7 covers the seven bytes written out and leaves out the literal's
        // closing NUL. There is no carriage return among them, so one before a line feed belongs
        // to the line end. Leading blanks stay, because no value stands before a bare key.
        for (char& c : key) c = "abc \t\x80\xff"[random() % 7];
        keys.push_back(key);
        unsorted += key + (i % 3 == 0 ? "\r\n" : "\n");
        if (i % 10 == 0) unsorted += key + "\n";  // repeated
    }
    // The text so far ends with a line feed, so the one added here makes an empty line, which is
    // the empty key, and "last" ends the file unterminated.
    unsorted += "\nlast";
    keys.push_back("");
    keys.push_back("last");
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    write_file(dir.file("keys.txt"), unsorted);
    ProcessResult packing = run(kTriepack, {"--keys", dir.file("keys.txt"), dir.file("keys.pk")});
    ASSERT_EQ(packing.exit_code, 0) << packing.err;
    EXPECT_EQ(packing.out + packing.err, "");
    std::string entries;
    // Written in the form of dump lines so that expect_ids_in_dump_order can read them. The number
    // in front is skipped there; the place of the line is what counts.
    for (size_t id = 0; id < keys.size(); ++id) entries += std::to_string(id) + " " + keys[id] + "\n";
    expect_ids_in_dump_order(dir.file("keys.pk"), entries, false);
    ProcessResult listed = run(kTrieq, {"--check", dir.file("keys.pk")});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("\nkeys: " + std::to_string(keys.size()) + "\n"), std::string::npos) << listed.out;
    ProcessResult looked_up = run(kTrieq, {dir.file("keys.pk")}, "last\n\nnone\n");
    // In a sorted list without repeats the distance to the lower bound is the key's rank, and so
    // the value that triepack has to give it.
    size_t last = std::lower_bound(keys.begin(), keys.end(), "last") - keys.begin();
    // The empty query answers 0 because the empty key sorts before the others.
    EXPECT_EQ(looked_up.out, "last\t" + std::to_string(last) + "\n\t0\nnone\tnot found\n");

    // An empty file packs no key; a missing one is refused.
    write_file(dir.file("empty.txt"), "");
    ProcessResult empty = run(kTriepack, {"--keys", dir.file("empty.txt"), dir.file("empty.pk")});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(run(kTrieq, {"--dump", dir.file("empty.pk")}).out, "");
    ProcessResult missing = run(kTriepack, {"--keys", dir.file("none.txt"), dir.file("none.pk")});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.err, "triepack: cannot open " + dir.file("none.txt") + ": No such file or directory\n");
    // With --keys, one path is too few: the output name is missing.
    EXPECT_EQ(run(kTriepack, {"--keys", dir.file("keys.txt")}).exit_code, 2);
}

// Ids are the packed form's: asked of an image, trieq says so; a line that is
// not an id stops the answers there.
TEST(TriepackProcess, IdQueriesNeedThePackedFormAndDecimalIds) {
    TempDir dir;
    std::string image = build(kStrtrie, dir, "keys", "5 a\n6 b\n");
    std::string packed = pack(image, dir.file("keys.pk"));
    for (const char* mode : {"--id", "--key"}) {
        // The refusal comes before any answer, so standard output stays empty although a query was
        // waiting.
        ProcessResult refused = run(kTrieq, {mode, image}, "a\n");
        EXPECT_EQ(refused.exit_code, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("key ids are kept by the packed form only"), std::string::npos) << refused.err;
    }
    for (const char* bad : {"x", "-1", "+1", " 1", "1 ", "", "0x1"}) {
        SCOPED_TRACE(bad);
        ProcessResult answered = run(kTrieq, {"--key", packed}, "1\r\n" + std::string(bad) + "\n0\n");
        EXPECT_EQ(answered.exit_code, 2);
        EXPECT_EQ(answered.out, "1\tb\n");
        EXPECT_EQ(answered.err, "trieq: standard input, line 2: \"" + std::string(bad) +
                                    "\" is not an id (with --key a query is a decimal number)\n");
    }
    // This is 2 to the power 64, one more than 64 bits hold. It is a decimal number and therefore
    // a valid query; it must be not found, and not wrap to id 0, which is the key "a".
    EXPECT_EQ(run(kTrieq, {"--key", packed}, "18446744073709551616\n").out, "18446744073709551616\tnot found\n");
}

// Flips the bits set in flip and returns the changed copy; the caller's string stays as it was.
// The index must lie within the string.
std::string with_byte(std::string bytes, size_t at, unsigned char flip) {
    bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ flip);
    return bytes;
}

// Takes trieq's own refusal as the expected one: same exit code, same text after the program name,
// and the earlier output file untouched.
TEST(TriepackProcess, RefusesWhatTrieqRefusesWithItsWords) {
    TempDir dir;
    const std::string image = read_file(build(kStrtrie, dir, "one", "7 a\n"));  // 105 cells
    std::string no_root = image;
    no_root[0] = 3;
    struct Case {
        std::string name;
        std::string bytes;  // empty name: none written
    };
    // Of the 840 bytes, 837 are no whole number of 8-byte cells, while 832 are 104 whole cells
    // with one missing at the end. Byte 8 * 99 + 1 is the second byte of cell 99's base, where the
    // bit 0x10 adds 16 * 256 = 4096.
    const std::vector<Case> cases = {
        {"empty.da", ""},
        {"cut.da", image.substr(0, 837)},
        {"text.da", "not an image, 32 bytes of text.\n"},
        {"no-root.da", no_root},
        {"short.da", image.substr(0, 832)},
        {"childless.da", with_byte(image, 8 * 99 + 1, 0x10)},  // the node's base 100 becomes 4196
        {"missing.da", ""},
        {"directory.da", ""},
    };
    ::mkdir(dir.file("directory.da").c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two names get no file on purpose: one must not exist and the other is already a
        // directory.
        if (c.name != "missing.da" && c.name != "directory.da") write_file(dir.file(c.name), c.bytes);
        // Written anew for each case, so that a case cannot profit from the state the one before
        // it left.
        write_file(dir.file("out.pk"), "earlier");
        ProcessResult trieq = run(kTrieq, {"--dump", dir.file(c.name)});
        ProcessResult packed = run(kTriepack, {dir.file(c.name), dir.file("out.pk")});
        // Needed beside the next comparison, which two successful runs would pass as well.
        EXPECT_NE(packed.exit_code, 0);
        EXPECT_EQ(packed.exit_code, trieq.exit_code);
        // An assertion, because substr(7) below drops the seven characters of "trieq: " and would
        // throw on a shorter message.
        ASSERT_EQ(trieq.err.rfind("trieq: ", 0), 0u) << trieq.err;
        EXPECT_EQ(packed.err, "triepack: " + trieq.err.substr(7));
        EXPECT_EQ(read_file(dir.file("out.pk")), "earlier");
    }
}

TEST(TriepackProcess, OutputIsReplacedOnlyWhenComplete) {
    TempDir dir;
    const std::string image = build(kStrtrie, dir, "words", read_file(EXAMPLES_DIR "/words.txt"));
    const std::string before = read_file(image);
    // Input and output are the same file; it has to be refused before anything is written, or the
    // image would be lost.
    ProcessResult onto_input = run(kTriepack, {image, image});
    EXPECT_EQ(onto_input.exit_code, 2);
    EXPECT_NE(onto_input.err.find("is the input"), std::string::npos) << onto_input.err;
    EXPECT_EQ(read_file(image), before);

    ProcessResult no_directory = run(kTriepack, {image, dir.file("none/out.pk")});
    EXPECT_EQ(no_directory.exit_code, 1);
    EXPECT_EQ(no_directory.err, "triepack: cannot write " + dir.file("none/out.pk") + ": No such file or directory\n");
    // /dev/full can be opened but fails writes with "No space left on device", which tests an
    // error that comes after the output was opened.
    ProcessResult full = run(kTriepack, {image, "/dev/full"});
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.err, "triepack: cannot write /dev/full: No space left on device\n");

    // No argument, one and three: the count must be exactly two.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {image}, {image, "a", "b"}}) {
        ProcessResult usage = run(kTriepack, arguments);
        EXPECT_EQ(usage.exit_code, 2);
        EXPECT_EQ(usage.err, "Usage: triepack IMAGE PACKED\n       triepack --keys KEYS PACKED\n");
    }
    ProcessResult version = run(kTriepack, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "triepack (combtrie) " TRIEPACK_VERSION "\n");
    EXPECT_EQ(list_directory(dir.path()).size(), 2u);  // the entry lines and the image: no temporary file left
}

TEST(TriepackProcess, CutOrDamagedPackedFilesAreRefused) {
    TempDir dir;
    const std::string packed = read_file(pack(build(kStrtrie, dir, "words", read_file(EXAMPLES_DIR "/words.txt")),
                                              dir.file("words.pk")));
    // One name serves all the damaged versions; each is written over the last.
    const std::string file = dir.file("damaged.pk");
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;  // after "trieq: FILE: "
    };
    // Flipping different bits of byte 8 gives two different version numbers, and the two have
    // messages of their own. A file longer than it should be is refused with the same words as a
    // cut one.
    const std::vector<Case> cases = {
        {"cut by one byte", packed.substr(0, packed.size() - 1), "not a complete packed file"},
        {"cut in half", packed.substr(0, packed.size() / 2), "not a complete packed file"},
        {"the header alone", packed.substr(0, 152), "not a complete packed file"},
        {"one byte more", packed + "x", "not a complete packed file"},
        {"the version before", with_byte(packed, 8, 0x01),
         "a packed file of an older version: run triepack again on its image"},
        {"another version", with_byte(packed, 8, 0x02), "a packed file of a version this program does not read"},
        {"another byte order", with_byte(packed, 12, 0x01), "its byte order mark is wrong"},
        {"a count changed", with_byte(packed, 24, 0x01), "its header's counts and offsets do not fit together"},
        {"an unknown tail coding", with_byte(packed, 48, 0x04), "its header's counts and offsets do not fit together"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.bytes);
        // The three modes must all refuse the file when opening it, before any answer is printed.
        for (const char* mode : {"", "--dump", "--prefix"}) {
            std::vector<std::string> arguments;
            if (*mode) arguments.push_back(mode);
            arguments.push_back(file);
            ProcessResult refused = run(kTrieq, arguments, "a\n");
            EXPECT_EQ(refused.exit_code, 2);
            EXPECT_EQ(refused.out, "");
            EXPECT_EQ(refused.err.rfind("trieq: " + file + ": " , 0), 0u) << refused.err;
            EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        }
        ProcessResult checked = run(kTrieq, {"--check", file});
        // For --check damage is a finding and no failure to run, so the status is 1 and the
        // verdict goes to standard output, where the other modes end with 2.
        EXPECT_EQ(checked.exit_code, 1);
        EXPECT_EQ(checked.out.rfind("sound: no\n", 0), 0u) << checked.out;
    }
    // A byte flipped anywhere: refused, or answered and dumped without a crash.
    std::mt19937 random(3);
    for (int round = 0; round < 60; ++round) {
        // The shift gives one of the eight single-bit masks, 0x01 to 0x80.
        write_file(file, with_byte(packed, random() % packed.size(), static_cast<unsigned char>(1u << (random() % 8))));
        for (const char* mode : {"--dump", "--check", "--prefix"}) {
            ProcessResult result = run(kTrieq, {mode, file}, "apple\napple pie\nzebra\n");
            // No signal means that the child ended by itself; the two bounds below then allow any
            // of the statuses 0, 1 and 2.
            EXPECT_EQ(result.signal, 0);
            EXPECT_GE(result.exit_code, 0);
            EXPECT_LE(result.exit_code, 2);
        }
    }
}

}  // namespace
