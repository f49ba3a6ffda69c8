// The database network plugin, loaded from its file and driven through its
// records and Network slots.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <thread>

#include "networks/db/pd_ini.h"
#include "platform/dynlib.h"
#include "tests/db/small_disk.h"
#include "tests/plughost/test_host.h"
#include "tests/support/test_files.h"

namespace {

using qvtest::TempDir;
using qvtest::read_file;
using qvtest::write_file;

using qvtest::is_ok;
using qvtest::plugin_path;
using qvtest::TestHost;

constexpr int kDbDomain = 11;

Device make_device(const char* hardware) {
    Device d{};
    d.id = 1;
    d.name = const_cast<char*>("dev");
    d.hardware = const_cast<char*>(hardware);
    return d;
}

// A connected db network on a file in a temporary directory.
struct DbFixture {
    TempDir dir;
    std::string path = dir.file("plant.db");
    TestHost host;
    Network* net = nullptr;

    explicit DbFixture(const std::string& plugin = plugin_path("drv_db")) : host(plugin) {
        if (!host.loaded()) return;
        net = host.create("db");
        if (!net) return;
        host.set_string(net, "filename", path.c_str());
    }

    int read_int(Device* d, const char* item) {
        int v = -1;
        EXPECT_TRUE(is_ok(net->result_integer(net, d, item, "", &v)));
        return v;
    }
    double read_float(Device* d, const char* item) {
        double v = -1;
        EXPECT_TRUE(is_ok(net->result_float(net, d, item, "", &v)));
        return v;
    }
};

TEST(DbPlugin, RecordsOptionsAndSlots) {
    TestHost host(plugin_path("drv_db"));
    ASSERT_TRUE(host.loaded()) << host.error();
    const PluginInfo* info = host.info();
    EXPECT_STREQ("network-db", info->name);
    EXPECT_STREQ("Database network", info->short_description);
    EXPECT_EQ(info->short_description, info->long_description); // the same text
    EXPECT_EQ(1, host.init_result());
    EXPECT_EQ(std::vector<std::string>{"db"}, host.registered());
    EXPECT_TRUE(host.errors().empty());
    EXPECT_TRUE(host.infos().empty());

    // Only get_plugin_info is exported.
    void* lib = plat_dynlib_open(plugin_path("drv_db").c_str());
    ASSERT_NE(nullptr, lib);
    EXPECT_NE(nullptr, plat_dynlib_symbol(lib, "get_plugin_info"));
    EXPECT_EQ(nullptr, plat_dynlib_symbol(lib, "plugin_init"));
    EXPECT_EQ(nullptr, plat_dynlib_symbol(lib, "plugin_unload"));
    plat_dynlib_close(lib);

    Network* net = host.create("db");
    ASSERT_NE(nullptr, net);
    const NetworkType* type = host.type_of(net);
    ASSERT_NE(nullptr, type);
    EXPECT_EQ(qvtest::kTypeCookie, type->type_cookie);
    EXPECT_EQ(nullptr, type->zero4);
    EXPECT_EQ(nullptr, type->zero7);
    const OptionDesc* o = type->options;
    EXPECT_STREQ("filename", o[0].key);
    EXPECT_STREQ("Database file name", o[0].description);
    EXPECT_EQ(1, o[0].kind);
    EXPECT_STREQ("delay", o[1].key);
    EXPECT_STREQ("Response delay to emulate slow network", o[1].description);
    EXPECT_EQ(0, o[1].kind);
    EXPECT_TRUE(o[2].key == nullptr && o[2].description == nullptr && o[2].kind == 0);

    // Slots 1-10, 12-14, 16, 17 are the plugin's; reset is null; 0 and 15 untouched.
    EXPECT_EQ(nullptr, net->slot0);
    EXPECT_EQ(nullptr, net->slot15);
    EXPECT_EQ(nullptr, net->reset);
    EXPECT_EQ(net->request_integer, net->request_float);
    Device d = make_device("3");
    for (auto s : {net->request_integer(net, &d, "1", ""), net->request_buf(net, &d, "1", "", 8),
                   net->flush(net), net->connect(net), net->disconnect(net)})
        EXPECT_TRUE(is_ok(s));
    EXPECT_STREQ("db", net->type_name(net));

    // Defaults: no file name (reads as ""), delay 0.
    const char* fname = nullptr;
    ASSERT_TRUE(host.get_string(net, "filename", &fname));
    EXPECT_STREQ("", fname);
    int delay = -1;
    ASSERT_TRUE(host.get_integer(net, "delay", &delay));
    EXPECT_EQ(0, delay);
    EXPECT_STREQ("", net->describe(net));

    host.set_string(net, "filename", "/x/a.db");
    host.set_integer(net, "delay", 3);
    host.set_integer(net, "unknown", 9);
    host.set_string(net, "Filename", "/wrong"); // keys are exact
    host.get_string(net, "filename", &fname);
    EXPECT_STREQ("/x/a.db", fname);
    EXPECT_STREQ("/x/a.db", net->describe(net));
    host.get_integer(net, "delay", &delay);
    EXPECT_EQ(3, delay);
    host.set_string(net, "filename", "/y/b.db");
    EXPECT_STREQ("/y/b.db", net->describe(net));
    host.set_string(net, "filename", nullptr);
    host.get_string(net, "filename", &fname);
    EXPECT_STREQ("", fname);
    EXPECT_STREQ("", net->describe(net));

    host.destroy(net);
    EXPECT_EQ(1, host.unload());
    EXPECT_EQ(std::vector<std::string>{"db"}, host.unregistered());
}

TEST(DbPlugin, WriteFlushAndReadBack) {
    DbFixture f;
    ASSERT_NE(nullptr, f.net) << f.host.error();
    Network* net = f.net;
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    Device d3 = make_device("3");
    Device pump = make_device("pump");

    EXPECT_TRUE(is_ok(net->write_integer(net, &d3, "12", "X", 7)));
    EXPECT_TRUE(is_ok(net->write_float(net, &d3, "13", "", 1.5)));
    EXPECT_TRUE(is_ok(net->write_buf(net, &pump, "name", "", "Feed pump", 10)));
    EXPECT_TRUE(is_ok(net->flush(net)));
    EXPECT_EQ("[3]\r\n12=7\r\n13=1.500000\r\n\r\n[pump]\r\nname=Feed pump\r\n\r\n", read_file(f.path));

    EXPECT_EQ(7, f.read_int(&d3, "12"));
    EXPECT_DOUBLE_EQ(7.0, f.read_float(&d3, "12"));
    EXPECT_EQ(1, f.read_int(&d3, "13"));
    EXPECT_DOUBLE_EQ(1.5, f.read_float(&d3, "13"));
    EXPECT_EQ(0, f.read_int(&d3, "99")); // never written: default, success
    EXPECT_DOUBLE_EQ(0.0, f.read_float(&pump, "name")); // not a number

    // result_buf copies like strncpy: zero-filled, or cut without a terminator.
    char buf[12];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_TRUE(is_ok(net->result_buf(net, &pump, "name", "", buf, 12)));
    EXPECT_EQ(0, std::memcmp(buf, "Feed pump\0\0\0", 12));
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_TRUE(is_ok(net->result_buf(net, &pump, "name", "", buf, 4)));
    EXPECT_EQ(0, std::memcmp(buf, "FeedZ", 5));
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_TRUE(is_ok(net->result_buf(net, &pump, "missing", "", buf, 3)));
    EXPECT_EQ(0, std::memcmp(buf, "\0\0\0Z", 4));

    // write_buf never reads past the given length.
    char raw[4] = {'a', 'b', 'c', 'd'}; // no terminator
    EXPECT_TRUE(is_ok(net->write_buf(net, &pump, "raw", "", raw, 3)));
    EXPECT_STREQ("abc", (net->result_buf(net, &pump, "raw", "", buf, 12), buf));
    EXPECT_TRUE(is_ok(net->write_buf(net, &pump, "raw", "", "x\0yz", 4)));
    EXPECT_STREQ("x", (net->result_buf(net, &pump, "raw", "", buf, 12), buf));

    // Disconnect saves; a later connect loads the file again.
    EXPECT_TRUE(is_ok(f.host.disconnect(net)));
    EXPECT_NE(std::string::npos, read_file(f.path).find("raw=x\r\n"));
    EXPECT_EQ(0, f.read_int(&d3, "12")); // no database while disconnected
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    EXPECT_EQ(7, f.read_int(&d3, "12"));
}

TEST(DbPlugin, WithoutFileNameWritesAreIgnored) {
    TestHost host(plugin_path("drv_db"));
    ASSERT_TRUE(host.loaded()) << host.error();
    Network* net = host.create("db");
    ASSERT_NE(nullptr, net);
    host.set_string(net, "filename", "");
    ASSERT_TRUE(is_ok(host.connect(net)));
    Device d = make_device("3");
    EXPECT_TRUE(is_ok(net->write_integer(net, &d, "12", "", 7)));
    EXPECT_TRUE(is_ok(net->write_float(net, &d, "13", "", 7)));
    EXPECT_TRUE(is_ok(net->write_buf(net, &d, "14", "", "x", 2)));
    EXPECT_TRUE(is_ok(net->flush(net)));
    int i = -1;
    double x = -1;
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_TRUE(is_ok(net->result_integer(net, &d, "12", "", &i)));
    EXPECT_TRUE(is_ok(net->result_float(net, &d, "13", "", &x)));
    EXPECT_TRUE(is_ok(net->result_buf(net, &d, "14", "", buf, 4)));
    EXPECT_EQ(0, i);
    EXPECT_EQ(0.0, x);
    EXPECT_EQ(0, std::memcmp(buf, "\0\0\0\0", 4));
    EXPECT_TRUE(is_ok(host.disconnect(net)));
}

TEST(DbPlugin, ConnectDropsUnsavedWritesAndLoadsWhatTheFileHolds) {
    DbFixture f;
    ASSERT_NE(nullptr, f.net) << f.host.error();
    Network* net = f.net;
    // A file with a bad line: the part before it is served.
    write_file(f.path, "[3]\r\n1=11\r\nbroken\r\n2=22\r\n");
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    Device d = make_device("3");
    EXPECT_EQ(11, f.read_int(&d, "1"));
    EXPECT_EQ(0, f.read_int(&d, "2"));

    EXPECT_TRUE(is_ok(net->write_integer(net, &d, "5", "", 55)));
    ASSERT_TRUE(is_ok(f.host.connect(net))); // no disconnect, no flush: the write is lost
    EXPECT_EQ(0, f.read_int(&d, "5"));
    EXPECT_EQ("[3]\r\n1=11\r\nbroken\r\n2=22\r\n", read_file(f.path));

    // A missing file gives an empty database that the first flush writes.
    std::remove(f.path.c_str());
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    EXPECT_TRUE(is_ok(net->write_integer(net, &d, "5", "", 55)));
    EXPECT_TRUE(is_ok(net->flush(net)));
    EXPECT_EQ("[3]\r\n5=55\r\n\r\n", read_file(f.path));
}

TEST(DbPlugin, DestroyWithAnOpenDatabaseSavesIt) {
    DbFixture f;
    ASSERT_NE(nullptr, f.net) << f.host.error();
    ASSERT_TRUE(is_ok(f.host.connect(f.net)));
    Device d = make_device("7");
    f.net->write_integer(f.net, &d, "1", "", 1);
    f.net->flush(f.net); // first flush after a write saves
    f.net->write_integer(f.net, &d, "1", "", 2);
    f.host.destroy(f.net); // without disconnect
    EXPECT_EQ("[7]\r\n1=2\r\n\r\n", read_file(f.path));
}

// The test build of the plugin lets a test set the clock and catch the sleep.
// Readings queued in g_clock_readings come first, then g_fake_now.
// The saver thread reads the clock too, so it is safe to read from any thread.
std::atomic<int64_t> g_fake_now{0};
std::mutex g_clock_mutex;
std::vector<int64_t> g_clock_readings;
int64_t fake_now() {
    std::lock_guard<std::mutex> g(g_clock_mutex);
    if (g_clock_readings.empty()) return g_fake_now;
    int64_t t = g_clock_readings.front();
    g_clock_readings.erase(g_clock_readings.begin());
    return t;
}
void queue_clock(std::vector<int64_t> readings) {
    std::lock_guard<std::mutex> g(g_clock_mutex);
    g_clock_readings = std::move(readings);
}
std::vector<unsigned> g_sleeps;
void fake_sleep(unsigned ms) { g_sleeps.push_back(ms); }

struct HookedDb : DbFixture {
    void* lib = nullptr;
    HookedDb() : DbFixture(plugin_path("drv_db_hooked")) {
        lib = plat_dynlib_open(plugin_path("drv_db_hooked").c_str());
        auto set = reinterpret_cast<void (*)(int64_t (*)(), void (*)(unsigned))>(
            plat_dynlib_symbol(lib, "drv_db_set_test_hooks"));
        if (set) set(fake_now, fake_sleep);
        hooked = set != nullptr;
        g_sleeps.clear();
        g_fake_now = 1'800'000'000;
    }
    ~HookedDb() { plat_dynlib_close(lib); }
    bool hooked = false;
    // Holds the network lock like the host during a batch; the saver
    // thread waits for it.
    struct Batch {
        HookedDb& f;
        explicit Batch(HookedDb& db) : f(db) { f.host.lock(f.net); }
        ~Batch() { f.host.unlock(f.net); }
    };
    // Waits (at most 10 s) until the file holds text.
    bool file_becomes(const std::string& text) {
        for (int i = 0; i < 1000; ++i) {
            if (read_file(path) == text) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST(DbPlugin, FlushSavesAfterAWriteThenAtMostEvery16Seconds) {
    HookedDb f;
    ASSERT_TRUE(f.hooked);
    Network* net = f.net;
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    Device d = make_device("3");
    HookedDb::Batch batch(f);

    net->flush(net); // nothing written yet: no file
    EXPECT_FALSE(qvtest::file_exists(f.path));

    net->write_integer(net, &d, "1", "", 1);
    net->flush(net); // the first flush after the first write saves
    EXPECT_EQ("[3]\r\n1=1\r\n\r\n", read_file(f.path));

    net->write_integer(net, &d, "1", "", 2);
    g_fake_now += 15;
    net->flush(net); // 15 s later: not yet
    EXPECT_EQ("[3]\r\n1=1\r\n\r\n", read_file(f.path));
    g_fake_now += 1;
    net->flush(net); // 16 s after the save
    EXPECT_EQ("[3]\r\n1=2\r\n\r\n", read_file(f.path));

    // The written flag stays: later flushes save again even without writes.
    write_file(f.path, "outside change");
    g_fake_now += 16;
    net->flush(net);
    EXPECT_EQ("[3]\r\n1=2\r\n\r\n", read_file(f.path));
    EXPECT_TRUE(g_sleeps.empty()); // delay 0: no sleep
    f.host.unlock(net);
    EXPECT_TRUE(is_ok(f.host.disconnect(net)));
    f.host.lock(net);
}

TEST(DbPlugin, LastSaveTimeIsTakenWhenTheSaveEnds) {
    HookedDb f;
    ASSERT_TRUE(f.hooked);
    Network* net = f.net;
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    Device d = make_device("3");
    g_fake_now = 1030; // what the saver sees: not yet due
    HookedDb::Batch batch(f);
    net->write_integer(net, &d, "1", "", 1);
    queue_clock({1000, 1020}); // before the save, after a slow save
    net->flush(net);
    EXPECT_EQ("[3]\r\n1=1\r\n\r\n", read_file(f.path));
    net->write_integer(net, &d, "1", "", 2);
    queue_clock({1030}); // 30 s after the check, 10 s after the save ended
    net->flush(net);
    EXPECT_EQ("[3]\r\n1=1\r\n\r\n", read_file(f.path));
    std::lock_guard<std::mutex> g(g_clock_mutex);
    EXPECT_TRUE(g_clock_readings.empty());
}

// Writes that no later batch follows are on disk within 16 seconds of the
// last save: the saver saves them under the network lock.
TEST(DbPlugin, PendingWritesAreSavedWithin16SecondsWithoutAnotherBatch) {
    HookedDb f;
    ASSERT_TRUE(f.hooked);
    Network* net = f.net;
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    Device d = make_device("3");
    {
        HookedDb::Batch batch(f);
        net->write_integer(net, &d, "1", "", 1);
        net->flush(net); // saves at once
        g_fake_now += 5;
        net->write_integer(net, &d, "1", "", 2);
        EXPECT_TRUE(is_ok(net->flush(net))); // 5 s after the save: pending
        EXPECT_EQ("[3]\r\n1=1\r\n\r\n", read_file(f.path));
        g_fake_now += 10; // 15 s after the save: still pending
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ("[3]\r\n1=1\r\n\r\n", read_file(f.path));
    g_fake_now += 1;
    EXPECT_TRUE(f.file_becomes("[3]\r\n1=2\r\n\r\n"));

    // Nothing pending: the saver leaves the file alone.
    write_file(f.path, "outside change");
    g_fake_now += 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ("outside change", read_file(f.path));
    EXPECT_TRUE(f.host.errors().empty());
}

// A file that did not load fully is logged with its line and kept beside
// before the first save overwrites it.
TEST(DbPlugin, AFileThatDidNotLoadFullyIsKeptBesideBeforeItIsSaved) {
    DbFixture f;
    ASSERT_NE(nullptr, f.net) << f.host.error();
    Network* net = f.net;
    const std::string damaged = "[1]\r\na=1\r\n[2]\r\nb=2\r\nbroken\r\n[3]\r\nc=3\r\n[4]\r\nd=4\r\n";
    write_file(f.path, damaged);
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    EXPECT_TRUE(f.host.logged("database file '" + f.path + "' did not load fully: line 5"));
    Device d1 = make_device("1");
    EXPECT_EQ(1, f.read_int(&d1, "a"));
    EXPECT_TRUE(is_ok(net->write_integer(net, &d1, "a", "", 11)));
    EXPECT_TRUE(is_ok(net->flush(net)));
    EXPECT_EQ(damaged, read_file(f.path + ".bad"));
    EXPECT_TRUE(f.host.logged("kept as '" + f.path + ".bad'"));
    EXPECT_EQ("[1]\r\na=11\r\n\r\n[2]\r\nb=2\r\n\r\n", read_file(f.path));

    // The saved file loads fully: no further copy.
    EXPECT_TRUE(is_ok(f.host.disconnect(net)));
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    EXPECT_TRUE(is_ok(f.host.disconnect(net)));
    EXPECT_FALSE(qvtest::file_exists(f.path + ".bad2"));

    // Damaged again (or unreadable): the next copy, made by the save at disconnect.
    write_file(f.path, "[x]\r\nbroken");
    f.host.clear_logs();
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    EXPECT_TRUE(f.host.logged("line 2"));
    EXPECT_TRUE(is_ok(f.host.disconnect(net)));
    EXPECT_EQ("[x]\r\nbroken", read_file(f.path + ".bad2"));
    EXPECT_EQ("[x]\r\n\r\n", read_file(f.path));
}

// On a full disk the batch's writes fail and the reason is logged; the next
// batch that writes tries again; a failed save at disconnect is reported.
TEST(DbPlugin, AFailedSaveIsReportedLoggedAndRetried) {
    HookedDb f;
    ASSERT_TRUE(f.hooked);
    qvtest::SmallDisk disk(f.dir.path());
    SKIP_WITHOUT(disk);
    Network* net = f.net;
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    Device d = make_device("3");
    HookedDb::Batch batch(f);
    net->write_integer(net, &d, "old", "", 1);
    ASSERT_TRUE(is_ok(net->flush(net)));
    ASSERT_TRUE(disk.fill());

    g_fake_now += 20;
    std::string big(8192, 'v');
    EXPECT_TRUE(is_ok(net->write_buf(net, &d, "new", "", big.c_str(), static_cast<int>(big.size()))));
    Status flushed = net->flush(net);
    EXPECT_FALSE(is_ok(flushed));
    EXPECT_EQ(kDbDomain, qvtest::status_domain(flushed));
    EXPECT_EQ(PD_ERR_WRITE, qvtest::status_code(flushed));
    char buf[8];
    Status w = net->result_buf(net, &d, "new", "", buf, sizeof buf);
    EXPECT_EQ(PD_ERR_WRITE, qvtest::status_code(w)); // the write's item fails
    EXPECT_EQ(1, f.read_int(&d, "old"));              // a read of the batch does not
    EXPECT_TRUE(f.host.logged("not saved: the temporary file could not be written (" +
                              std::error_code(ENOSPC, std::generic_category()).message() + ")"));
    EXPECT_EQ("[3]\r\nold=1\r\n\r\n", read_file(f.path));

    // A batch that writes retries at once (no 16 s wait); one that fails again fails again.
    net->write_integer(net, &d, "n", "", 5);
    EXPECT_FALSE(is_ok(net->flush(net)));
    ASSERT_TRUE(disk.writable());
    f.host.clear_logs();
    net->write_integer(net, &d, "n", "", 6);
    EXPECT_TRUE(is_ok(net->flush(net)));
    EXPECT_TRUE(f.read_int(&d, "n") == 6 && f.host.logged("saved again"));
    EXPECT_NE(std::string::npos, read_file(f.path).find("n=6\r\n"));

    // The final save fails on a read-only disk: disconnect reports it.
    net->write_integer(net, &d, "n", "", 7);
    ASSERT_TRUE(disk.read_only());
    f.host.unlock(net);
    Status s = f.host.disconnect(net);
    f.host.lock(net);
    EXPECT_EQ(PD_ERR_OPEN_TEMP, qvtest::status_code(s));
    EXPECT_TRUE(f.host.logged("the final save failed"));
    EXPECT_TRUE(disk.writable());
}

// A saved file keeps its mode.
TEST(DbPlugin, ASavedFileKeepsItsMode) {
#ifdef _WIN32
    GTEST_SKIP() << "file modes are POSIX's";
#endif
    DbFixture f;
    ASSERT_NE(nullptr, f.net) << f.host.error();
    write_file(f.path, "[3]\r\n1=1\r\n");
    ASSERT_EQ(0, chmod(f.path.c_str(), 0600));
    ASSERT_TRUE(is_ok(f.host.connect(f.net)));
    ASSERT_TRUE(is_ok(f.host.disconnect(f.net)));
    struct stat st;
    ASSERT_EQ(0, stat(f.path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// init stores the type cookie before it registers the type: a host may
// create networks as soon as the type is registered.
struct OrderHost {
    static inline uintptr_t cookie_at_register = 0;
    static inline int alloc_size = 0;
    static inline NetworkFactory factory = nullptr;
    static inline const NetworkType* type = nullptr;
    static Status ok() { return Status{1, 0}; }
    static Network* alloc(int size) {
        alloc_size = size;
        return static_cast<Network*>(std::calloc(1, static_cast<size_t>(size)));
    }
    static void init(Network*, void*, const NetworkType* t) { type = t; }
    static void reg(const char*, NetworkFactory f) {
        factory = f;
        Network* net = f(nullptr);
        cookie_at_register = type ? type->type_cookie : 0;
        net->destroy(net);
        std::free(net);
    }
    static void unreg(const char*) {}
};

TEST(DbPlugin, InitStoresTheTypeCookieBeforeRegistering) {
    void* lib = plat_dynlib_open(plugin_path("drv_db").c_str());
    ASSERT_NE(nullptr, lib);
    auto get = reinterpret_cast<GetPluginInfoFn>(plat_dynlib_symbol(lib, "get_plugin_info"));
    ASSERT_NE(nullptr, get);
    HostApi api{};
    api.status_ok = OrderHost::ok;
    api.network_alloc = OrderHost::alloc;
    api.network_init = OrderHost::init;
    api.register_network_type = OrderHost::reg;
    api.unregister_network_type = OrderHost::unreg;
    api.type_cookie = 0x5eed;
    EXPECT_EQ(1, get()->init(api));
    EXPECT_EQ(0x5eedu, OrderHost::cookie_at_register);
    // Eighteen slots and one word of its own (76 bytes on a 32-bit build).
    EXPECT_EQ(static_cast<int>(sizeof(Network) + sizeof(void*)), OrderHost::alloc_size);
    EXPECT_EQ(1, get()->unload());
    plat_dynlib_close(lib);
}

TEST(DbPlugin, DelaySleepsAtEveryFlush) {
    HookedDb f;
    ASSERT_TRUE(f.hooked);
    Network* net = f.net;
    f.host.set_integer(net, "delay", 2);
    net->flush(net); // not connected: still sleeps
    ASSERT_TRUE(is_ok(f.host.connect(net)));
    net->flush(net);
    EXPECT_EQ((std::vector<unsigned>{2000, 2000}), g_sleeps);

    g_sleeps.clear();
    f.host.set_integer(net, "delay", -5); // negative counts as none
    net->flush(net);
    f.host.set_integer(net, "delay", 5'000'000); // beyond the sleep's range: clamped
    net->flush(net);
    EXPECT_EQ((std::vector<unsigned>{4294967295u}), g_sleeps);
}

} // namespace
