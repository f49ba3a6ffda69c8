/*
 * Tests the plugin kit against a fake host whose services append each request to g_calls, so each
 * test compares that list with the calls it expects. A small plugin built from the kit's option
 * table and operations supplies the networks. KitTest::SetUp resets the fake host state, the type
 * cookie and g_host before each test. Further tests cover status encoding and how the loader
 * classifies plugin files.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/dynlib.h"
#include "plugin/host_slots.h"
#include "plugin/kit.h"
#include "plugin/loader.h"

namespace {

// A host that records what a plugin asks of it, in order.
std::vector<std::string> g_calls;
// The factory from the last register call, checked after kit_plugin_init.
NetworkFactory g_factory = nullptr;
// The type that the last init call received.
const NetworkType* g_registered_type = nullptr;
// The type whose cookie fake_register reports, which shows whether the cookie was set before or
// after registering.
NetworkType* g_type_seen = nullptr;
// When true, fake_alloc returns null instead of memory.
bool g_alloc_fails = false;

// Host slot values with domain 3 and code 9. They differ from any plugin operation, so a kept host
// slot is easy to tell apart.
const Network kHostSlots = MissingOperation<3, 9>::slots();

Network* fake_alloc(int size) {
    g_calls.push_back("alloc " + std::to_string(size));
    // Logs the requested size, so a test can check that the kit asks for the whole TestNetwork.
    return g_alloc_fails ? nullptr : static_cast<Network*>(std::calloc(1, static_cast<size_t>(size)));
}
void fake_init(Network* net, void*, const NetworkType* type) {
    g_calls.push_back("init");
    *net = kHostSlots;
    g_registered_type = type;
}
// Reads the cookie at the moment of registration, so the logged value reflects the plugin's init
// order.
void fake_register(const char* name, NetworkFactory f) {
    g_calls.push_back(std::string("register ") + name + " cookie " + std::to_string(g_type_seen->type_cookie));
    g_factory = f;
}
void fake_unregister(const char* name) { g_calls.push_back(std::string("unregister ") + name); }
// Records the format string unformatted, which is why the expected entry reads "log %s".
void fake_log(const char* fmt, ...) { g_calls.push_back(std::string("log ") + fmt); }

// Disconnect, lock and config_dir stay null. Cookie 77 differs from the 0 that SetUp puts into
// g_type.
HostApi fake_api() {
    HostApi api{};
    api.status_error = host_status_error;
    api.status_ok = host_status_ok;
    api.network_alloc = fake_alloc;
    api.network_init = fake_init;
    api.register_network_type = fake_register;
    api.unregister_network_type = fake_unregister;
    api.log_info = fake_log;
    api.log_error = fake_log;
    api.type_cookie = 77;
    return api;
}

// A plugin built with the kit.
HostApi g_host;

// The option table addresses name and count by offset within this struct.
struct State {
    char* name = nullptr;
    int count = 0;
    int level = 0;         // kept behind accessors
    int rebuilt = 0;       // times the description was rebuilt
};
// Network comes first, so a Network pointer cast to TestNetwork reaches the state.
// sizeof(TestNetwork) is the size the kit allocates.
struct TestNetwork {
    Network net;
    State state;
};

void* state_of(Network* net) { return &reinterpret_cast<TestNetwork*>(net)->state; }
// Stores ten times the value and reads it back divided by ten, so setting 4 leaves level at 40 and
// reads 4. This tells the accessor path apart from a plain field write.
void set_level(void* s, int v) { static_cast<State*>(s)->level = v * 10; }
int get_level(void* s) { return static_cast<State*>(s)->level / 10; }
void rebuilt(void* s) { static_cast<State*>(s)->rebuilt++; }

// name is a text field with a change hook, count is a plain integer field without one, and level
// goes through accessors and also has the hook.
constexpr KitOption kRows[] = {
    {.key = "name", .description = "A text", .kind = QV_OPTION_STRING, .field = offsetof(State, name),
     .changed = rebuilt},
    {.key = "count", .description = "A number", .kind = QV_OPTION_INTEGER, .field = offsetof(State, count)},
    {.key = "level", .description = "Kept elsewhere", .kind = QV_OPTION_INTEGER, .set_integer = set_level,
     .get_integer = get_level, .changed = rebuilt},
};
constexpr KitOptionTable kTable = {kRows, std::size(kRows), state_of};
// Has one entry more than kRows; the last entry has a null key, a null description and kind 0.
constexpr auto kDescs = kit_option_descs(kRows);
NetworkType g_type = kit_network_type_of<kTable>(kDescs.data());

Status t_flush(Network*) { return host_status_ok(); }
// Frees the owned copy of name. The test itself frees the network memory afterwards.
void t_destroy(Network* net) { std::free(static_cast<State*>(state_of(net))->name); }
// The null_slots bit for SLOT_RESET makes the reset slot null instead of the host's value.
const NetworkOps kOps = {.flush = t_flush, .destroy = t_destroy, .null_slots = slot_bit(SLOT_RESET)};

// Passes the host's handle through to kit_network_create unchanged.
Network* factory(void* handle) { return kit_network_create(g_host, handle, &g_type, kOps, sizeof(TestNetwork)); }

struct KitTest : ::testing::Test {
    void SetUp() override {
        g_calls.clear();
        g_alloc_fails = false;
        g_type_seen = &g_type;
        // Cleared so that the init-order test can see whether the cookie was written before
        // registration.
        g_type.type_cookie = 0;
        g_host = fake_api();
    }
};

TEST_F(KitTest, NetworkRecordComesFromTheTable) {
    Network* net = factory(nullptr);
    ASSERT_NE(net, nullptr);
    // Creating a network makes exactly two host calls: an alloc of the full TestNetwork size, then
    // init.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"alloc " + std::to_string(sizeof(TestNetwork)), "init"}));
    EXPECT_EQ(g_registered_type, &g_type);
    // The table's operations; a slot named null is null; the rest keep the host's values.
    EXPECT_EQ(net->flush, t_flush);
    EXPECT_EQ(net->destroy, t_destroy);
    EXPECT_EQ(net->reset, nullptr);
    // Slots absent from kOps keep whatever the fake init copied in from kHostSlots.
    for (NetworkSlot s : {SLOT_REQUEST_INTEGER, SLOT_WRITE_BUF, SLOT_RESULT_FLOAT, SLOT_CONNECT, SLOT_TYPE_NAME})
        EXPECT_EQ(network_slot(net, s), network_slot(&kHostSlots, s)) << s;
    Status s = net->connect(net);
    EXPECT_FALSE(status_is_ok(s));
    EXPECT_EQ(status_domain(s), 3);
    EXPECT_EQ(status_code(s), 9);
    net->destroy(net);
    std::free(net);

    // With alloc failing, the factory reports null to its caller.
    g_alloc_fails = true;
    EXPECT_EQ(factory(nullptr), nullptr);
}

TEST_F(KitTest, OptionsGoThroughTheTable) {
    Network* net = factory(nullptr);
    ASSERT_NE(net, nullptr);
    State* st = static_cast<State*>(state_of(net));
    const NetworkType& t = g_type;

    EXPECT_STREQ(kDescs[0].key, "name");
    EXPECT_EQ(kDescs[1].kind, QV_OPTION_INTEGER);
    EXPECT_STREQ(kDescs[2].description, "Kept elsewhere");
    EXPECT_TRUE(kDescs[3].key == nullptr && kDescs[3].description == nullptr && kDescs[3].kind == 0);

    const char* text = "unset";
    t.get_string(net, "name", &text);
    EXPECT_STREQ(text, ""); // a null text reads as ""
    t.set_string(net, "name", "pump");
    t.get_string(net, "name", &text);
    EXPECT_STREQ(text, "pump");
    // Comparing pointers rather than text shows the kit keeps its own copy of the string.
    EXPECT_NE(text, static_cast<const char*>("pump")); // an owned copy
    EXPECT_EQ(st->rebuilt, 1);

    struct Case {
        const char* key;
        int set, want_field, want_level, want_rebuilt;
    };
    // count 5 writes the field without a rebuild. level 4 stores 40 through the accessor and
    // rebuilds, so rebuilt becomes 2. The last two cases change nothing.
    const Case cases[] = {
        {"count", 5, 5, 0, 1},   // a plain field, no rebuild
        {"level", 4, 5, 40, 2},  // through the accessor, then the rebuild
        {"name", 9, 5, 40, 2},   // a text option ignores an integer
        {"other", 1, 5, 40, 2},  // an unknown key is ignored
    };
    for (const Case& c : cases) {
        t.set_integer(net, c.key, c.set);
        EXPECT_EQ(st->count, c.want_field) << c.key;
        EXPECT_EQ(st->level, c.want_level) << c.key;
        EXPECT_EQ(st->rebuilt, c.want_rebuilt) << c.key;
    }
    int out = -1;
    t.get_integer(net, "level", &out);
    EXPECT_EQ(out, 4);
    t.get_integer(net, "count", &out);
    EXPECT_EQ(out, 5);
    t.get_integer(net, "name", &out); // wrong kind: out untouched
    EXPECT_EQ(out, 5);
    t.get_integer(net, "count", nullptr); // a null out is left alone
    t.set_string(net, "count", "7");     // an integer option ignores a text
    EXPECT_EQ(st->count, 5);
    net->destroy(net);
    std::free(net);
}

TEST_F(KitTest, InitStepsFollowThePluginsOrder) {
    struct Case {
        KitInitOrder order;
        const char* log;
        std::vector<std::string> want;
    };
    // With KIT_COOKIE_THEN_REGISTER the register call sees 77, with KIT_REGISTER_THEN_COOKIE it
    // still sees 0, and a log text adds one log entry before registering.
    const Case cases[] = {
        {KIT_COOKIE_THEN_REGISTER, nullptr, {"register t cookie 77"}},
        {KIT_REGISTER_THEN_COOKIE, nullptr, {"register t cookie 0"}},
        {KIT_COOKIE_THEN_REGISTER, " * first", {"log %s", "register t cookie 77"}},
    };
    for (const Case& c : cases) {
        SetUp();
        // Zeroed so the check below proves kit_plugin_init copies the given services into g_host.
        g_host = HostApi{};
        const KitPlugin plugin = {&g_host, &g_type, "t", factory, c.order, c.log};
        EXPECT_EQ(kit_plugin_init(plugin, fake_api()), 1);
        EXPECT_EQ(g_calls, c.want);
        EXPECT_EQ(g_type.type_cookie, 77u);
        EXPECT_EQ(g_host.network_alloc, fake_alloc); // the services are kept
        EXPECT_EQ(g_factory, factory);
        EXPECT_EQ(kit_plugin_unload(plugin), 1);
        EXPECT_EQ(g_calls.back(), "unregister t");
    }
}

TEST(Status, FailuresNeverLookLikeSuccessAndReadBack) {
    EXPECT_TRUE(status_is_ok(host_status_ok()));
    for (int domain : {0, 1, 7, 99})
        for (int code : {0, 1, 41}) {
            // Each domain and code pair must read back unchanged, including domain 0 with code 0,
            // which still may not count as success.
            Status s = host_status_error(domain, code);
            EXPECT_FALSE(status_is_ok(s)) << domain << " " << code;
            EXPECT_EQ(status_domain(s), domain);
            EXPECT_EQ(status_code(s), code);
        }
}

TEST(PluginLoader, ClassifiesEachFailure) {
    const std::string lib = QV_LIB_DIR;
    struct Case {
        std::string file;
        PluginLoadResult want;
    };
    const Case cases[] = {
        {lib + "/sample_plugin" PLAT_DYNLIB_SUFFIX, PLUGIN_LOADED},
        {lib + "/host_test_badinit" PLAT_DYNLIB_SUFFIX, PLUGIN_LOADED}, // init is the caller's business
        {lib + "/no_such_plugin" PLAT_DYNLIB_SUFFIX, PLUGIN_NOT_OPENED},
        {lib + "/host_test_noinfo" PLAT_DYNLIB_SUFFIX, PLUGIN_NO_ENTRY},
    };
    for (const Case& c : cases) {
        PluginFile f;
        std::string detail;
        EXPECT_EQ(plugin_file_open(c.file.c_str(), &f, &detail), c.want) << c.file;
        // lib is set only for a file that loaded.
        EXPECT_EQ(f.lib != nullptr, c.want == PLUGIN_LOADED) << c.file;
        if (c.want == PLUGIN_LOADED) {
            EXPECT_NE(f.info->init, nullptr);
        }
        if (c.want == PLUGIN_NOT_OPENED) {
            EXPECT_NE(detail.find("no_such_plugin"), std::string::npos);
        }
        plugin_file_close(&f);
        // Closing clears lib even when the open failed.
        EXPECT_EQ(f.lib, nullptr);
    }
}

} // namespace
