// Parts of the service store that work on objects in memory or on a path the
// caller chooses: the schema, validation of a file, writing a file, reading a
// string array and the layer paths.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/service/json_ref.h"
#include "lib/list/list.h"
#include "lib/service/service.h"
#include "lib/service/service_schema.h"
#include "support/test_files.h"
#include "support/test_lists.h"

namespace {

constexpr const char kValid[] = R"({"auto_start":"yes","init_job_map":{"upstart":["svc"]}})";



class TempDir : public TempDirTest {};

struct SchemaCase {
    const char* json;
    SchemaFault fault;
    const char* name;
};

const SchemaCase kSchemaCases[] = {
    {kValid, SchemaFault::kNone, nullptr},
    // Unknown keys are kept and allowed; every optional entry may be filled.
    {R"({"auto_start":"no","x":1,"required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},
        "init_job_map":{"upstart":["u"],"sysv":["s"]},"status_hook":"h","request_service":["r"]})",
     SchemaFault::kNone, nullptr},
    // Without any required key, the first required entry in table order is named.
    {R"({})", SchemaFault::kKeyMissing, "auto_start"},
    {R"({"auto_start":"yes"})", SchemaFault::kKeyMissing, "init_job_map"},
    {R"({"auto_start":"yes","init_job_map":{}})", SchemaFault::kKeyMissing, "upstart"},
    // An optional string before auto_start decides before the missing auto_start.
    {R"({"service_name":1})", SchemaFault::kWrongType, "service_name"},
    {R"({"auto_start":["yes"],"init_job_map":{"upstart":["u"]}})", SchemaFault::kWrongType, "auto_start"},
    {R"({"auto_start":null,"init_job_map":{"upstart":["u"]}})", SchemaFault::kWrongType, "auto_start"},
    {R"({"auto_start":"yes","init_job_map":["u"]})", SchemaFault::kWrongType, "init_job_map"},
    {R"({"auto_start":"yes","init_job_map":{"upstart":"u"}})", SchemaFault::kWrongType, "upstart"},
    {R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"stop_hook":{}})", SchemaFault::kWrongType,
     "stop_hook"},
    // Empty arrays are refused even where the key is optional.
    {R"({"auto_start":"yes","required_resource":{"volume":[]},"init_job_map":{"upstart":["u"]}})",
     SchemaFault::kEmptyArray, "volume"},
    {R"({"auto_start":"yes","init_job_map":{"upstart":[]}})", SchemaFault::kEmptyArray, "upstart"},
    {R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"request_service":[]})", SchemaFault::kEmptyArray,
     "request_service"},
    // A parent of the wrong type is named by the parent's name.
    {R"({"auto_start":"yes","required_resource":"x","init_job_map":{"upstart":["u"]}})",
     SchemaFault::kParentNotObject, "required_resource"},
    {R"({"auto_start":"yes","required_resource":null,"init_job_map":{"upstart":["u"]}})",
     SchemaFault::kParentNotObject, "required_resource"},
    // auto_start is checked before the required_resource entries.
    {R"({"required_resource":"x"})", SchemaFault::kKeyMissing, "auto_start"},
    {R"([1])", SchemaFault::kParentNotObject, "root"},
};

TEST(ServiceCfgSchema, FirstFailingEntryDecides) {
    for (const SchemaCase& c : kSchemaCases) {
        SCOPED_TRACE(c.json);
        JsonRef root(json_tokener_parse(c.json));
        ASSERT_TRUE(root);
        const SchemaVerdict verdict = ServiceCfgSchemaCheck(root.get());
        EXPECT_EQ(verdict.fault, c.fault);
        EXPECT_STREQ(verdict.name, c.name);
    }
}

TEST_F(TempDir, ValidateTellsMissingUnparsableAndSchemaFailures) {
    const std::string good = dir_ + "/good.cfg";
    const std::string text = dir_ + "/text.cfg";
    const std::string empty = dir_ + "/empty.cfg";
    WriteAll(good, kValid);
    WriteAll(text, "auto_start=yes\n");
    WriteAll(empty, R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"required_resource":{"share":[]}})");

    EXPECT_EQ(ServiceCfgValidate(good.c_str()), 0);

    struct Case {
        std::string path;
        int32_t code;
    };
    const Case cases[] = {
        {dir_ + "/absent.cfg", VLIB_ERR_FILE_NOT_FOUND},
        {text, VLIB_ERR_BAD_CONTENT},
        {empty, VLIB_ERR_BAD_CONTENT},
        {dir_, VLIB_ERR_BAD_CONTENT},  // a directory reads as nothing parsable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ServiceCfgValidate(c.path.c_str()), -1);
        EXPECT_EQ(VLIBCErrGet(), c.code);
    }
    EXPECT_EQ(ServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

TEST_F(TempDir, FileWriteCreatesDirectoryAndWritesPrettyWithMode0644) {
    const std::string path = dir_ + "/a/b/svc.cfg";
    JsonRef obj(json_tokener_parse(R"({"custom":["x","y"],"hook":"/bin/true"})"));
    ASSERT_TRUE(obj);
    const mode_t old = umask(077);
    const int ret = ServiceCfgFileWrite(path.c_str(), obj.get());
    umask(old);
    ASSERT_EQ(ret, 0);

    EXPECT_EQ(ReadAll(path), "{\n  \"custom\":[\n    \"x\",\n    \"y\"\n  ],\n  \"hook\":\"\\/bin\\/true\"\n}");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Nothing but the file itself is left in the directory.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ + "/a/b")) ++entries;
    EXPECT_EQ(entries, 1u);

    // A second write replaces the whole file.
    JsonRef small(json_object_new_object());
    ASSERT_EQ(ServiceCfgFileWrite(path.c_str(), small.get()), 0);
    EXPECT_EQ(ReadAll(path), "{\n}");
}

TEST_F(TempDir, FileWriteFailures) {
    JsonRef obj(json_object_new_object());
    // The target is a directory: the temporary is written, the rename fails.
    const std::string target = dir_ + "/taken";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    EXPECT_EQ(ServiceCfgFileWrite(target.c_str(), obj.get()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_RENAME);

    EXPECT_EQ(ServiceCfgFileWrite("svc.cfg", obj.get()), -1);  // no directory part

    EXPECT_EQ(ServiceCfgFileWrite(nullptr, obj.get()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ServiceCfgFileWrite((dir_ + "/x.cfg").c_str(), nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/x.cfg"));
}

TEST(ServiceCfgListGetFromArray, AppendsNewStringsOnceInArrayOrder) {
    JsonRef obj(json_tokener_parse(R"({"k":["b","a",7,"b",null,"c","pre"],"s":"b","o":{"k":["z"]}})"));
    ASSERT_TRUE(obj);
    SzListScope list(512);
    ASSERT_TRUE(list);
    ASSERT_GE(VLIBCSzListPush(list.addr(), "pre"), 0);

    EXPECT_EQ(ServiceCfgListGetFromArray(obj.get(), "k", list.addr()), 4);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"pre", "b", "a", "c"}));

    // Absent, not an array, or nested deeper: nothing is added.
    for (const char* key : {"absent", "s", "o"}) {
        EXPECT_EQ(ServiceCfgListGetFromArray(obj.get(), key, list.addr()), 0) << key;
    }
    EXPECT_EQ(list.count(), 4);

    // The empty text is a text like any other: kept once.
    JsonRef empties(json_tokener_parse(R"({"k":["", "", "a", "a"]})"));
    ASSERT_TRUE(empties);
    SzListScope fresh(512);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(ServiceCfgListGetFromArray(empties.get(), "k", fresh.addr()), 2);
    EXPECT_EQ(Items(fresh.get()), (std::vector<std::string>{"", "a"}));

    EXPECT_EQ(ServiceCfgListGetFromArray(nullptr, "k", list.addr()), -1);
    EXPECT_EQ(ServiceCfgListGetFromArray(obj.get(), nullptr, list.addr()), -1);
    EXPECT_EQ(ServiceCfgListGetFromArray(obj.get(), "k", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

TEST(ServiceCfgConfigPathGet, BuildsEachLayersPath) {
    struct Case {
        int layer;
        int ret;
        const char* path;
    };
    const Case cases[] = {
        {0, 0, "/usr/kest/etc/kestservice.d/nfs.cfg"},
        {1, 0, "/usr/kest/etc/kestservice.override/nfs.cfg"},
        {2, 0, "/run/kestservice/service/nfs.cfg"},
        {3, -1, ""},
        {-1, -1, ""},
    };
    for (const Case& c : cases) {
        char path[64] = "";
        EXPECT_EQ(ServiceCfgConfigPathGet(c.layer, "nfs", path, sizeof path), c.ret) << c.layer;
        EXPECT_STREQ(path, c.path);
    }
    char small[16];
    EXPECT_EQ(ServiceCfgConfigPathGet(0, "nfs", small, sizeof small), 0);
    EXPECT_STREQ(small, "/usr/kest/etc/k");  // cut to the buffer

    EXPECT_EQ(ServiceCfgConfigPathGet(0, nullptr, small, sizeof small), -1);
    EXPECT_EQ(ServiceCfgConfigPathGet(0, "nfs", nullptr, 16), -1);
    EXPECT_EQ(ServiceCfgConfigPathGet(0, "nfs", small, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETERS);
}

}  // namespace
