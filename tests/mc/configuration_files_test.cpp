// Configuration files: what a saved file holds, round trips of every model's
// defaults, partial files, and the errors that leave the record untouched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app_utils/reflexio_view.hpp"
#include "mc/configuration_utils.hpp"
#include "tests/support/helpers.hpp"

namespace {

using vorn::testing::message_of;

using namespace vorn;
namespace fs = std::filesystem;

// Each test works in a folder of its own below the system's temporary directory, created before
// the body and removed with all its contents afterwards. The process id keeps simultaneous runs
// apart, the test name the tests of one run.
class ConfigurationFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("vorn_configuration_files_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    std::string write_file(const std::string& name, const std::string& text) const {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to a loader.
        std::ofstream(path(name)) << text;
        return path(name);
    }

    static std::string read_file(const std::string& file) {
        std::ostringstream text;
        text << std::ifstream(file).rdbuf();
        return text.str();
    }

private:
    fs::path folder_;
};

TEST_F(ConfigurationFiles, SavedFileIsTheRecordTextLineForLine) {
    const vorn_mc_conf_t conf;
    save_configuration_to_file(conf, path("default.yaml"));
    const std::string text = read_file(path("default.yaml"));
    EXPECT_EQ(text, reflexio::to_string(reflexio::reflexio_view<const vorn_mc_conf_t>(conf)));
    // Every line ends in a newline, so this counts the 139 lines of the text; a change that adds a
    // line to the record's text has to change the sum too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 129 + 10);
    EXPECT_EQ(text.substr(0, 39), "_deprecated_place_holder_1: Deprecated\n");
    EXPECT_NE(text.find("\nicmu_config: \n  enc_master_cosine_gain: 0\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 25), "swap_motor_phases: false\n");
}

TEST_F(ConfigurationFiles, EveryModelsDefaultsReadBackEqual) {
    for (VornModel model : Enumatic<VornModel>::enum_values) {
        // VORN_GW has no motor, and get_default_configuration raises for it.
        if (model == VornModel::VORN_GW) continue;
        SCOPED_TRACE(std::string(enumatic::to_string(model)));
        const vorn_mc_conf_t conf = get_default_configuration(model, "actuator 1");
        save_configuration_to_file(conf, path("model.yaml"));
        const vorn_mc_conf_t loaded = load_configuration_from_file(path("model.yaml"));
        EXPECT_EQ(loaded.differences(conf), "");
        EXPECT_EQ(loaded, conf);
    }
}

TEST_F(ConfigurationFiles, ValuesBeyondTheirTextDigitsReadBackExactly) {
    vorn_mc_conf_t conf;
    // Floats near 0.0082 lie about 9.3e-10 apart, so this literal and 0.0082043 round to the same
    // value; the shorter text expected below loses nothing.
    conf.motor_flux_linkage = weber_t(0.0082042995f);
    conf.current_kp = ohm_t(1.0e-7f);
    // Eight digits would not do: 0.10000002 lies nearer to the float below, about 0.1000000164,
    // than to this one, about 0.1000000238.
    conf.speed_kp = 0.100000024f;  // needs nine digits
    conf.e_angle_obs_gain = hertz_per_weber_square_t(123456792.0f);
    save_configuration_to_file(conf, path("exact.yaml"));
    const std::string text = read_file(path("exact.yaml"));
    EXPECT_NE(text.find("\nmotor_flux_linkage: 0.0082043 Wb\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nspeed_kp: 0.100000024\n"), std::string::npos);
    const vorn_mc_conf_t loaded = load_configuration_from_file(path("exact.yaml"));
    EXPECT_EQ(loaded.motor_flux_linkage.value(), conf.motor_flux_linkage.value());
    EXPECT_EQ(loaded.current_kp.value(), conf.current_kp.value());
    EXPECT_EQ(loaded.speed_kp, conf.speed_kp);
    EXPECT_EQ(loaded.e_angle_obs_gain.value(), conf.e_angle_obs_gain.value());
}

// Both loaders get the same text. load_configuration_from_file starts from the record's defaults,
// load_from_file from what the caller's record holds, and members the file does not name keep
// those values.
TEST_F(ConfigurationFiles, PartialFilesChangeOnlyWhatTheyName) {
    struct Case {
        std::string what;
        std::string text;
        int can_bus_id;
    };
    // Where no line names can_bus_id, the expected 1 is the record's default. The fourth text also
    // ends without a newline, and the nonsense after the line of three dots would raise if it were
    // read.
    const Case cases[] = {
        {"one member", "can_bus_id: 5\n", 5},
        {"empty file", "", 1},
        {"comments only", "# saved by hand\n  # indented\n", 1},
        {"named twice: the last wins", "can_bus_id: 5\ncan_bus_id: 6", 6},
        {"document end stops reading", "can_bus_id: 5\n...\ncan_bus_id: nonsense\n", 5},
    };
    for (const Case& c : cases) {
        const std::string file = write_file("partial.yaml", c.text);
        vorn_mc_conf_t expected;
        expected.can_bus_id = static_cast<std::uint8_t>(c.can_bus_id);
        EXPECT_EQ(load_configuration_from_file(file), expected) << c.what;

        vorn_mc_conf_t model = get_default_configuration(VornModel::VORN_T_280, "");
        vorn_mc_conf_t model_expected = model;
        model_expected.can_bus_id = expected.can_bus_id;
        load_from_file(file, model);
        EXPECT_EQ(model, model_expected) << c.what;
    }
}

// A file is taken whole or not at all. Several texts open with a valid can_bus_id: 5, so a loader
// that stored members while reading would leave the 5 in the record and fail the last comparison.
TEST_F(ConfigurationFiles, MalformedFilesRaiseWithTheLineAndChangeNothing) {
    struct Case {
        std::string what;
        std::string text;
        std::string message_part;
    };
    const Case cases[] = {
        {"unknown member", "can_bus_id: 5\nspeed: 3\n", "unrecognized member name speed at line 2"},
        {"line without colon", "can_bus_id: 5\n# fine\nnot a pair\n", "cannot parse a 'name: value' pair at line 3"},
        {"value of the wrong form", "can_bus_id: 5\nphase_current_max: 3 V\n", "Failed parsing line 2"},
        {"unit without unit", "phase_current_max: 3\n", "Failed parsing line 1"},
        {"empty line after the members", "can_bus_id: 5\ngear_ratio: 2\n\n", "unexpected empty line found at line 3"},
        {"nested member unknown", "icmu_config:\n  enc_master_phase: 3\n  bogus: 1\n", "at line 1"},
    };
    for (const Case& c : cases) {
        const std::string file = write_file("bad.yaml", c.text);
        vorn_mc_conf_t conf = get_default_configuration(VornModel::VORN_K_520, "kept");
        const vorn_mc_conf_t before = conf;
        // Contains none of the expected parts, so a load that raises nothing fails the search
        // below and shows this text.
        std::string message = "(nothing raised)";
        try {
            load_from_file(file, conf);
        } catch (const app_utils::Exception& error) {
            message = error.what();  // whole: the reader's line wraps the value parser's own text
        }
        EXPECT_NE(message.find(c.message_part), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(conf, before) << c.what;
    }
}

TEST_F(ConfigurationFiles, PathsThatCannotBeUsedRaiseNamingThePath) {
    const std::string missing = path("missing.yaml");
    vorn_mc_conf_t conf;
    const vorn_mc_conf_t before = conf;
    EXPECT_EQ(message_of([&] { load_from_file(missing, conf); }), missing + " does not exist");
    EXPECT_EQ(message_of([&] { load_configuration_from_file(missing); }), missing + " does not exist");

    // Joining an empty name gives the folder itself with a trailing separator, which the messages
    // repeat.
    const std::string folder = path("");
    EXPECT_NE(message_of([&] { load_from_file(folder, conf); }).find(folder + " is a directory"), std::string::npos);
    EXPECT_EQ(conf, before);

    const std::string nowhere = path("no/such/folder/conf.yaml");
    EXPECT_EQ(message_of([&] { save_configuration_to_file(conf, nowhere); }),
              nowhere + " cannot be opened for writing: No such file or directory");
    EXPECT_FALSE(fs::exists(nowhere));
    EXPECT_NE(message_of([&] { save_configuration_to_file(conf, folder); }).find(folder + " cannot be opened"),
              std::string::npos);
}

TEST_F(ConfigurationFiles, OnlyRegularFilesAreRead) {
    // A device file reads as long as it delivers (/dev/zero: for ever), a FIFO blocks.
    vorn_mc_conf_t conf;
    // /dev/null ends at once and would pass for an empty file, which loads without error. A loader
    // that accepted it would therefore fail this test instead of hanging it.
    EXPECT_EQ(message_of([&] { load_from_file("/dev/null", conf); }),
              "/dev/null is not a regular file, not a configuration file");
}

TEST_F(ConfigurationFiles, FifosAndSocketsAreNotSavedToAndDevicesAre) {
    // A FIFO's writer waits for a reader, who may never come; this one has a reader, so
    // that a regression writes into it instead of hanging the test.
    const vorn_mc_conf_t conf;
    const std::string fifo = path("fifo.yaml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(message_of([&] { save_configuration_to_file(conf, fifo); }),
              fifo + " is a FIFO, not a configuration file");
    char byte = 0;
    // A read gives 0 when no writer has the FIFO open and nothing is left in it, or -1 on failure;
    // a result of 1 would mean that the save had written something.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);

    const std::string socket_path = path("socket.yaml");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly smaller leaves at least one zero byte in sun_path after the copy, which writes no
    // terminator itself.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    socket_path.copy(address.sun_path, socket_path.size());
    const int bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket's entry in the file system, which stays after the close until
    // TearDown removes the folder.
    ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(bound);
    EXPECT_EQ(message_of([&] { save_configuration_to_file(conf, socket_path); }),
              socket_path + " is a socket, not a configuration file");

    EXPECT_NO_THROW(save_configuration_to_file(conf, "/dev/null"));
}

TEST_F(ConfigurationFiles, EnumValuesWithoutANameAreNotSaved) {
    // Written as "<INVALID ENUM VALUE>", such a value would make the file unreadable.
    vorn_mc_conf_t conf;
    conf.e_angle_observer_type = static_cast<e_angle_observer_t>(200);
    const std::string file = path("unnamed.yaml");
    EXPECT_EQ(message_of([&] { save_configuration_to_file(conf, file); }),
              file +
                  " is not written: the member e_angle_observer_type holds 200, a value without a name in "
                  "e_angle_observer_t");
    // The value is checked before the file is opened, so a refused save leaves no empty file
    // behind.
    EXPECT_FALSE(fs::exists(file));

    // A one-byte enum read from the wire, and an existing file that stays as it was.
    const std::string kept = write_file("kept.yaml", "can_bus_id: 7\n");
    conf = vorn_mc_conf_t();
    const std::byte byte{0xFF};
    // The register is addressed by position, so the name is asserted before the entry is used; the
    // mask below relies on the same 98.
    const auto* hfi_flavor = vorn_mc_conf_t::s_member_var_register[98];
    ASSERT_EQ(hfi_flavor->name, "hfi_flavor");
    hfi_flavor->deserialize_value(std::span(&byte, 1), &conf);
    EXPECT_NE(message_of([&] { save_configuration_to_file(conf, kept); }).find("hfi_flavor holds 255"),
              std::string::npos);
    EXPECT_EQ(read_file(kept), "can_bus_id: 7\n");

    // A member the view leaves out is not written, so its value does not matter.
    reflexio::member_mask_t<vorn_mc_conf_t> mask;
    // A set bit leaves the member out of the view. The record still holds 255 in hfi_flavor, yet
    // this save succeeds.
    mask.set(98);
    save_configuration_to_file(reflexio::reflexio_view<const vorn_mc_conf_t>(conf, mask), file, "");
    EXPECT_EQ(read_file(file).find("hfi_flavor"), std::string::npos);
}

TEST_F(ConfigurationFiles, SavingReplacesAnExistingFile) {
    // One long comment line, which read alone would give the default can_bus_id of 1; the 12 can
    // only come from the new text.
    const std::string file = write_file("old.yaml", std::string(20000, '#'));
    vorn_mc_conf_t conf;
    conf.can_bus_id = 12;
    save_configuration_to_file(conf, file);
    EXPECT_EQ(load_configuration_from_file(file), conf);
}

}  // namespace
