// Mock ports: parsing a mock-port specification and its refusals, what the registry builds and
// its replace/unregister/clear rules, the registry of a forked child, and the serial facade
// that reaches a small test device in simulated time, alone and under a packet handler.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_utils/process_fork.hpp"
#include "client/mock_serial_port.hpp"
#include "client/serial_packet_handler.hpp"
#include "client/serial_vorn_sim.hpp"
#include "comm_test_device.hpp"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using vorn::testing::bytes_t;
using vorn::testing::links_t;
using vorn::testing::message_of;
using vorn::testing::TestCommDevice;

// The fixture passes these by address to init_mock_sim, where nullptr stands for no link plugged,
// so they have to be named objects.
constexpr ConnectionType USB = ConnectionType::USB;
constexpr ConnectionType CAN = ConnectionType::CAN;

// Compared as literal text inside the refusals below, so both the names and their order count.
const std::string model_list = "VORN_K_140, VORN_T_140, VORN_T_280, VORN_K_520, VORN_GW, EVB_G4";

// Installs builders of test devices and records what the registry asked for.
class MockPorts : public ::testing::Test {
protected:
    // The three builders make an actuator, make a gateway, and attach an actuator to its gateway.
    // The first two only build and record; the third also starts the actuator. They capture the
    // fixture, so they must not outlive it.
    void SetUp() override {
        set_mock_device_builders({
            [this](const vorn_mc_conf_t& conf, const motor_hw_params_t&) {
                // Built from the bare pointer, so the name ends at the first null character of the
                // array.
                const std::string name(conf.vorn_name.data());
                record("actuator " + name + " " + std::to_string(conf.can_bus_id));
                return std::make_shared<TestCommDevice>(name, links_t{.can = true});
            },
            [this](std::string_view name, const gw_configuration& conf) {
                record("gateway " + std::string(name) + " " + std::to_string(conf.can_bus_id) + " " +
                       std::string(enumatic::to_string(conf.can_baudrate)));
                // A gateway offers the host USB only.
                return std::make_shared<TestCommDevice>(name, links_t{.uart = false, .can = true});
            },
            [this](CommSimController& gateway, std::shared_ptr<CommSimController> actuator, bool plug) {
                // The actuator joins the gateway's bus before it starts, and takes over the
                // gateway's pacing, so both run either in real time or off it.
                actuator->set_can_bus_from(gateway);
                actuator->init_mock_sim(gateway.is_tracking_real_time(), plug ? &CAN : nullptr);
                // The lock is taken only for the list, after the actuator has started.
                // Registrations can come from a second thread, so the mutex guards this list as
                // well as the record of builds.
                std::lock_guard lock(mutex);
                actuators.push_back(std::move(actuator));
            },
        });
    }
    // Devices go first, then the builders are replaced by empty ones, because the installed ones
    // hold a pointer to this fixture, which is about to be destroyed.
    void TearDown() override {
        clear_mock_devices();
        set_mock_device_builders({});
    }

    void record(std::string line) {
        std::lock_guard lock(mutex);
        made.push_back(std::move(line));
    }
    // Empties the record as it returns it, so each check sees only what was built since the
    // previous call.
    std::vector<std::string> take_made() {
        std::lock_guard lock(mutex);
        return std::exchange(made, {});
    }
    // The downcast holds because the devices registered in these tests are all of type
    // TestCommDevice. The returned pointer shares ownership: a caller that keeps it keeps the
    // device alive even after the registry has dropped it.
    std::shared_ptr<TestCommDevice> device_of(const std::string& port) {
        const auto lock = make_mock_registry_lock();
        return std::static_pointer_cast<TestCommDevice>(get_mock_device_registry().at(port).sim_instance);
    }
    // A started test device registered directly.
    std::shared_ptr<TestCommDevice> add_device(const std::string& port, bool track_real_time = true,
                                               links_t links = {}) {
        // Goes round the builders, so nothing is recorded as made. The name, such as COM_T_dev for
        // COM_T, is what the messages checked below quote.
        auto device = std::make_shared<TestCommDevice>(port + "_dev", links);
        device->init_mock_sim(track_real_time, &USB);
        register_mock_instance(port, device, USB);
        return device;
    }

    std::mutex mutex;
    std::vector<std::string> made;
    std::vector<std::shared_ptr<CommSimController>> actuators;
};

TEST_F(MockPorts, EverySpecificationFaultIsRefusedWithItsTextAndRegistersNothing) {
    const std::string too_long(33, 'n');
    // A lone entry is built as an actuator and so needs a motor, which is why VORN_GW by itself is
    // refused here although it is a known model. With several entries the first one becomes the
    // gateway.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"COM_A=x=y",
         "Invalid mock port specification: COM_A=x=y\nExpects port_name[=[model[:name]][+[model[:name]]]*]"
         "\nExample COM_MOCK=VORN_GW:gateway_1+VORN_K_520:actuator_1+VORN_T_280:actuator_2"},
        {"COM_A=VORN_T_280:a:b", "Invalid model:name specification: VORN_T_280:a:b"},
        {"COM_A=VORN_GW:g+VORN_T_280:a:b", "Invalid model:name specification: VORN_T_280:a:b"},
        {"COM_A=", "unspecified vorn model - choose from: " + model_list},
        {"COM_A=:name", "unspecified vorn model - choose from: " + model_list},
        {"COM_A=vorn_t_280", "unknown vorn model: vorn_t_280 - choose from: " + model_list},
        {"COM_A=VORN_GW:g+VornModel:VORN_T_280:x", "Invalid model:name specification: VornModel:VORN_T_280:x"},
        {"COM_A=VORN_GW:g+VORN_X:x", "unknown vorn model: VORN_X - choose from: " + model_list},
        {"COM_A=VORN_GW", "Unknown motor type for VORN_GW"},
    };
    for (const auto& [spec, expected] : cases) {
        EXPECT_THAT(message_of([&] { register_mock_device(spec, true, USB); }), HasSubstr(expected)) << spec;
        EXPECT_FALSE(is_mock_port("COM_A")) << spec;
    }
    // Kept out of the table because only the kind of exception is checked here, not its text.
    EXPECT_THROW(register_mock_device("COM_A=VORN_K_520:" + too_long, true, USB), std::exception);
    EXPECT_TRUE(list_mock_ports().empty());
    // Not even a gateway was built for the entries with a valid first part: the whole
    // specification is checked before the first builder runs.
    EXPECT_TRUE(take_made().empty());
    // A gateway whose actuator turns out to have no motor is released on the way out.
    EXPECT_THAT(message_of([&] { register_mock_device("COM_A=VORN_GW:g+VORN_GW:x", true, USB); }),
                HasSubstr("Unknown motor type for"));
    // Here the model is known and only its motor is missing, which shows after the gateway has
    // been built. One build is therefore recorded, yet the port must stay unregistered.
    EXPECT_EQ(take_made(), std::vector<std::string>{"gateway g 1 1M"});
    EXPECT_FALSE(is_mock_port("COM_A"));
}

TEST_F(MockPorts, ModelTextsMayCarryTheEnumNameButNotAnotherCase) {
    // The scope may be written with "::" or with a dot, or with both in that order; the reverse
    // order is refused below.
    for (const char* text :
         {"VORN_T_140", "VornModel::VORN_T_140", "VornModel.VORN_T_140", "VornModel::VornModel.VORN_T_140"})
        EXPECT_EQ(parse_vorn_model(text), VornModel::VORN_T_140) << text;
    EXPECT_THROW(parse_vorn_model("vorn_t_140"), app_utils::Exception);
    EXPECT_THROW(parse_vorn_model("VornModel.VornModel::VORN_T_140"), app_utils::Exception);
    // A model text on its own is not trimmed, whereas blanks around the parts of a specification
    // are.
    EXPECT_THROW(parse_vorn_model(" EVB_G4"), app_utils::Exception);

    // In a specification, the scope's "::" separates no name from its model.
    struct Case {
        std::string entry, model, name;
    };
    // An entry without a name takes its whole model text as the name, scope included. The model
    // text also keeps its scope; it is not reduced to the bare model.
    for (const Case& c :
         std::vector<Case>{{"VornModel::VORN_T_140", "VornModel::VORN_T_140", "VornModel::VORN_T_140"},
                           {"VornModel::VORN_T_140:arm", "VornModel::VORN_T_140", "arm"},
                           {"VornModel::VornModel.VORN_T_140 : arm", "VornModel::VornModel.VORN_T_140", "arm"}}) {
        const mock_port_spec_t parsed = parse_mock_port_spec("P=" + c.entry);
        ASSERT_EQ(parsed.entries.size(), 1u);
        EXPECT_EQ(parsed.entries[0].model_text, c.model) << c.entry;
        EXPECT_EQ(parsed.entries[0].name, c.name) << c.entry;
    }
    register_mock_device("P=VornModel::VORN_T_140", true, USB);
    EXPECT_EQ(take_made(), std::vector<std::string>{"actuator VornModel::VORN_T_140 1"});
    // Once the scope's "::" is set aside, two single colons remain, one more than model:name
    // allows.
    EXPECT_THAT(message_of([] { parse_mock_port_spec("P=VornModel::VORN_T_140:a:b"); }),
                HasSubstr("Invalid model:name specification: VornModel::VORN_T_140:a:b"));
}

// An entry's place in the list is its CAN id, with the gateway as entry 1, so the last usable
// place is 127.
TEST_F(MockPorts, ActuatorsBehindTheGatewayTakeCanIdsUpTo127) {
    std::string spec = "COM_A=VORN_GW:g";
    // Adds 126 plus signs, which makes 127 entries with the gateway. The plus sign in front of the
    // last actuator then makes it entry 128, one too many.
    for (int entry = 2; entry <= 127; ++entry)
        spec += "+";  // empty entries count, and build nothing
    EXPECT_THAT(message_of([&] { register_mock_device(spec + "+VORN_T_280:last", true, USB); }),
                HasSubstr("the actuator last (entry 128 of the device list) would take CAN id 128 - the gateway's "
                          "actuators take ids 2 to 127"));
    // The id is refused before anything is built, the gateway included.
    EXPECT_TRUE(take_made().empty());
    EXPECT_FALSE(is_mock_port("COM_A"));
    // One plus sign fewer moves the actuator to entry 127, which is allowed. The trailing plus
    // sign below adds an empty entry 128, which is no fault because it builds nothing and needs no
    // id.
    spec.pop_back();
    register_mock_device(spec + "+VORN_T_280:last+", true, USB);
    EXPECT_EQ(take_made(), (std::vector<std::string>{"gateway g 1 1M", "actuator last 127"}));
}

TEST_F(MockPorts, AHostLinkTheFirstDeviceDoesNotOfferIsRefusedAtRegistration) {
    struct Case {
        std::string spec;
        ConnectionType link;
        std::string message;
    };
    // The builders give both kinds of device a CAN link, yet the choices offered to the host leave
    // it out. The gateway is built without UART, so USB is all that remains for it.
    const std::vector<Case> cases{
        {"COM_A=VORN_K_520:arm", CAN, "COM_A: the device arm has no CAN link for the host - choose from: USB, UART"},
        {"COM_A=VORN_GW:gw+VORN_K_520:arm", ConnectionType::UART,
         "COM_A: the device gw has no UART link for the host - choose from: USB"},
        {"COM_A=VORN_GW:gw+VORN_K_520:arm", CAN,
         "COM_A: the device gw has no CAN link for the host - choose from: USB"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(message_of([&] { register_mock_device(c.spec, true, c.link); }), HasSubstr(c.message)) << c.spec;
        EXPECT_FALSE(is_mock_port("COM_A")) << c.spec;
        EXPECT_EQ(take_made().size(), 1u) << c.spec;  // the first device only, released unstarted
    }
    // The same specification passes with a link the device does offer, and registration plugs that
    // link in.
    register_mock_device("COM_A=VORN_K_520:arm", true, ConnectionType::UART);
    EXPECT_TRUE(device_of("COM_A")->is_plugged(ConnectionType::UART));
}

TEST_F(MockPorts, TheSpecificationDecidesTheDevicesTheirNamesAndCanIds) {
    struct Case {
        std::string spec;
        std::string port;
        std::vector<std::string> made;
    };
    // Without "=" the port gets a default gateway and one actuator, and an empty text also
    // supplies the port name and a second actuator. The first of several entries becomes the
    // gateway even with a motor model such as VORN_K_520. The empty entry in "g++" uses up id 2,
    // so y gets id 3.
    const std::vector<Case> cases{
        {"COM_A", "COM_A", {"gateway gateway_1 1 1M", "actuator Vorn#1 2"}},
        {"", "COM_MOCK", {"gateway gateway_1 1 1M", "actuator actuator_1 2", "actuator actuator_2 3"}},
        {"COM_A=VORN_K_520", "COM_A", {"actuator VORN_K_520 1"}},
        {"COM_A=VORN_K_520:x+VORN_T_280:y", "COM_A", {"gateway x 1 1M", "actuator y 2"}},
        {"COM_A=VORN_GW:g++VORN_T_280:y", "COM_A", {"gateway g 1 1M", "actuator y 3"}},
        {" COM_B = VornModel.VORN_T_140 : b ", "COM_B", {"actuator b 1"}},
    };
    for (const Case& c : cases) {
        register_mock_device(c.spec, true, USB);
        EXPECT_EQ(take_made(), c.made) << c.spec;
        EXPECT_TRUE(is_mock_port(c.port)) << c.spec;
        const auto device = device_of(c.port);
        EXPECT_TRUE(device->is_plugged(USB));
        // The first device is on the CAN bus only when there are actuators behind it; a lone
        // actuator has just its host link.
        EXPECT_EQ(device->is_plugged(CAN), c.made.size() > 1) << c.spec;
        if (c.made.size() > 1) {
            // The gateway counts as a node too: the empty specification gives three, one gateway
            // and two actuators.
            EXPECT_EQ(device->get_can_bus()->num_connected_nodes(), c.made.size()) << c.spec;
        }
        clear_mock_devices();
    }
}

TEST_F(MockPorts, RegisteringAgainReplacesTheEntryAndUnregisteringTakesASpecification) {
    register_mock_device("COM_A=VORN_K_520:first", true, USB);
    {
        const auto lock = make_mock_registry_lock();
        // Marked by hand as if a connection were open: registering again must neither be refused
        // for it nor carry the mark over.
        get_mock_device_registry().at("COM_A").in_use = true;
    }
    // A weak pointer, since a shared one would itself keep the replaced device alive and spoil the
    // check for its release.
    const std::weak_ptr<CommSimController> first = device_of("COM_A");
    const MockDeviceHandle entry = register_mock_device("COM_A=VORN_K_520:second", true, ConnectionType::UART);
    EXPECT_FALSE(entry.in_use);
    EXPECT_EQ(entry.connection_type, ConnectionType::UART);
    EXPECT_TRUE(first.expired());  // the registry held the last reference: stopped and gone
    EXPECT_EQ(device_of("COM_A")->name, "second");
    add_device("COM_B");
    EXPECT_THAT(list_mock_ports(), UnorderedElementsAre("COM_A", "COM_B"));

    std::vector<PortInfo> ports;
    inject_mock_ports(ports);
    ASSERT_EQ(ports.size(), 2u);
    for (const PortInfo& port : ports) {
        // The description is the device's own name, not the port's, so COM_A now shows the
        // replacement.
        EXPECT_EQ(port.description, port.name == "COM_A" ? "second" : "COM_B_dev");
        EXPECT_EQ(port.hardware_id, "USB VID:PID=F055:F0AA");
    }
    const std::string state = mock_device_state();
    EXPECT_THAT(state, HasSubstr("COM_A = second\n"));
    EXPECT_THAT(state, HasSubstr("COM_B = COM_B_dev\n"));

    // Only the port name counts here: the model and name given differ from those registered, and
    // the entry goes all the same.
    unregister_mock_device("COM_A=VORN_GW:g");
    EXPECT_FALSE(is_mock_port("COM_A"));
    // Unregistering an absent name raises, whereas clearing simply leaves the registry empty.
    EXPECT_EQ(message_of([] { unregister_mock_device("COM_A"); }), "COM_A not registered");
    clear_mock_devices();
    EXPECT_TRUE(list_mock_ports().empty());
    EXPECT_EQ(mock_device_state(), "");
}

TEST_F(MockPorts, TheHandleARegistrationReturnsKeepsItsSetUpWhateverBecomesOfTheEntry) {
    // Another thread replaces or erases the name's entry once the registration has returned.
    struct Case {
        const char* meanwhile;
        std::function<void()> call;
    };
    const std::vector<Case> cases{
        {"registered again", [] { register_mock_device("COM_A=VORN_K_520:second", true, USB); }},
        {"unregistered", [] { unregister_mock_device("COM_A"); }},
        {"cleared", [] { clear_mock_devices(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        // Declared outside the inner scope so that it can still be asked once the handle is gone.
        std::weak_ptr<CommSimController> kept;
        {
            // Bound as a caller may well write it: what it binds to must be the caller's own.
            const auto& handle = register_mock_device("COM_A=VORN_K_520:first", true, USB);
            // Joined at once, so the entry has certainly been changed before the handle is looked
            // at.
            std::thread(c.call).join();
            EXPECT_EQ(handle.port_name, "COM_A");
            EXPECT_EQ(handle.connection_type, USB);
            ASSERT_NE(handle.sim_instance, nullptr);
            EXPECT_EQ(handle.sim_instance->name, "first");
            EXPECT_TRUE(handle.sim_instance->is_running());
            kept = handle.sim_instance;
        }
        EXPECT_TRUE(kept.expired());  // the handle held it last: stopped and released with it
        // Needed after the first case, whose second device is still registered under the name.
        clear_mock_devices();
    }
}

TEST_F(MockPorts, AForkedChildStartsWithAnEmptyRegistryAndLeavesTheParentsDevicesAlone) {
    add_device("COM_PARENT");
    // A thread that holds the registry's lock when the fork comes is not in the child.
    std::promise<void> locked;
    // The two promises fix the order: the fork comes after the holder has the lock, and the holder
    // lets go only after the fork. The child is thus certain to be created while the lock is held.
    std::promise<void> unlock;
    std::thread holder([&] {
        const auto lock = make_mock_registry_lock();
        locked.set_value();
        unlock.get_future().wait();
    });
    locked.get_future().wait();
    // Read before the fork, so that the child can check that its own value is one higher and the
    // parent that its value has not moved.
    const std::uint64_t generation = app_utils::process_generation();
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a child that hangs ends, and fails the test
        // No thread may start here (sanitizers do not follow threads into a child): the
        // device registered is not started.
        register_mock_instance("COM_CHILD", std::make_shared<TestCommDevice>("child", links_t{}), USB);
        // An inherited COM_PARENT would show up in this list. Getting this far also shows that the
        // child does not wait for a lock whose holder it lacks.
        const bool registry_fresh = list_mock_ports() == std::vector<std::string>{"COM_CHILD"};
        clear_mock_devices();
        // Leaves without running the parent's exit handlers, static destructors or fixture
        // clean-up in the child. The exit code carries the verdict, because a failed expectation
        // in the child would not be counted in the parent.
        _exit(registry_fresh && app_utils::process_generation() == generation + 1 ? 0 : 1);
    }
    unlock.set_value();
    holder.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by the alarm was killed by a signal, so WIFEXITED is false and the test fails
    // then too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_TRUE(device_of("COM_PARENT")->is_running());
    EXPECT_EQ(app_utils::process_generation(), generation);
}

TEST_F(MockPorts, ADeviceThatEndedWithAnErrorIsReleasedWithTheErrorLogged) {
    auto device = add_device("COM_E");
    // The exception is thrown inside the simulation, so it ends the device instead of reaching
    // this thread.
    device->inject_custom_task_ll([] { throw std::runtime_error("boom"); }, SimulationController::run_now_value);
    device->wait_until_pause_or_end();
    // The wait above may also return for a pause, so this loop makes sure that the device has
    // really stopped.
    while (device->is_running())
        std::this_thread::sleep_for(1ms);
    // Leaves the registry with the last reference, so the device is released inside the unregister
    // call, while stderr is being captured.
    device.reset();
    ::testing::internal::CaptureStderr();
    unregister_mock_device("COM_E");  // must not throw from the handle's destructor
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("boom"));
}

TEST_F(MockPorts, AWrapperOpensARegisteredNameOnceAtATime) {
    const auto device = add_device("COM_T");
    SerialConnWrapper first, second;
    first.setPort("COM_T");
    second.setPort("COM_T");
    first.open();
    EXPECT_TRUE(first.isOpen());
    EXPECT_TRUE(first.has_facade());
    first.open();  // open already: nothing
    // The refusal names the port and then the device behind it.
    EXPECT_EQ(message_of([&] { second.open(); }), "COM_T port in use with COM_T_dev");
    EXPECT_EQ(message_of([&] { first.setPort("COM_U"); }), "connection already open");
    // Closing gives the name free again, which is what lets the second wrapper open it.
    first.close();
    second.open();
    EXPECT_TRUE(second.isOpen());
    second.close();
    first.open();  // again, through a new facade
    // The device has sent nothing unasked, so the read below returns zero bytes instead of
    // raising.
    EXPECT_EQ(first.available(), 0u);
    bytes_t buffer(4);
    EXPECT_EQ(first.read(buffer), 0u);
    first.close();
}

TEST_F(MockPorts, AConnectionOpenedBeforeTheNameWasRegisteredAgainLeavesTheNewMarkAlone) {
    add_device("COM_T");
    SerialConnWrapper first, second, third;
    for (SerialConnWrapper* link : {&first, &second, &third})
        link->setPort("COM_T");
    first.open();
    // Replaces the entry while the first wrapper is still open on the old one. The new entry
    // starts unmarked.
    add_device("COM_T");
    second.open();  // a new registration, free
    first.close();  // its mark went with its registration
    {
        const auto lock = make_mock_registry_lock();
        // This is the second wrapper's mark. Had the first one's close cleared it by name alone,
        // the third could open a port already in use.
        EXPECT_TRUE(get_mock_device_registry().at("COM_T").in_use);
    }
    EXPECT_EQ(message_of([&] { third.open(); }), "COM_T port in use with COM_T_dev");
    // This close belongs to the current registration, so it does clear the mark and the third
    // wrapper gets in.
    second.close();
    third.open();
    third.close();
}

TEST_F(MockPorts, AFacadeWriteWaitsAsARealPortDoesAndACloseLeavesACleanLink) {
    // The device leaves its USB pipe unread, so what the host writes piles up until the pipe is
    // full.
    const auto device = add_device("COM_W", true, links_t{.serve_usb = false});
    SerialConnWrapper link;
    link.setPort("COM_W");
    // The second value is the write timeout in milliseconds, the 30 ms quoted in the expected
    // message.
    link.setTimeout(0, 30);
    link.open();
    const bytes_t chunk(64 * 1024, std::byte{0x55});
    size_t written = 0;
    try {
        // Runs until a write times out. Only writes that returned are added up, so the total can
        // equal the capacity only if the capacity is a whole number of 64 KiB chunks; the
        // message's "0 of 65536" says the same.
        for (;;)
            written += link.write(chunk);
    } catch (const serial::IOException& e) {
        EXPECT_THAT(e.what(), ::testing::MatchesRegex(".*serial_vorn_sim.cpp:[0-9]+\nIO Exception: COM_W write timed "
                                                      "out: the device took 0 of 65536 bytes within 30 ms: its pipe is "
                                                      "full of bytes it has not read"));
    }
    EXPECT_EQ(written, vorn::mock::MockConnection::default_capacity);
    EXPECT_EQ(device->usb_pending(), written);
    link.close();
    EXPECT_EQ(device->usb_pending(), 0u);
    link.open();
    // The device still reads nothing, so a whole chunk fits only because closing threw away the
    // bytes left in the pipe.
    EXPECT_EQ(link.write(chunk), chunk.size());
    link.close();
}

TEST_F(MockPorts, TheFacadeReportsAbsentUnpluggedAndGoneDevicesAsSerialErrors) {
    auto device = add_device("COM_T", true, links_t{.uart = false, .can = true});
    SerialVornSim facade(USB, device);
    facade.setPort("COM_T");
    // Having a device is not enough: the facade takes no bytes before it has been opened.
    EXPECT_EQ(message_of([&] { facade.write(bytes_t{std::byte{1}}); }), "COM_T serial conn not open");
    device->unplug_usb();
    EXPECT_EQ(message_of([&] { facade.open(); }), "COM_T USB not plugged-in");
    EXPECT_FALSE(facade.isOpen());
    device->plug_can();
    SerialVornSim can_facade(CAN, device);
    can_facade.setPort("COM_T");
    // CAN is plugged in this time, so the refusal is a different one: the link is there but does
    // not answer.
    EXPECT_EQ(message_of([&] { can_facade.open(); }), "COM_T CAN unresponsive");
    device->plug_usb();
    facade.open();
    // Pulled while the facade is open. The next write must raise a serial error, not drop the byte
    // silently, and so must a query for available bytes.
    device->unplug_usb();
    try {
        facade.write(bytes_t{std::byte{1}});
        FAIL() << "an unplugged link took bytes";
    } catch (const serial::IOException& e) {
        EXPECT_THAT(e.what(), ::testing::MatchesRegex(".*serial_vorn_sim.cpp:[0-9]+\nIO Exception: COM_T is not "
                                                      "responding"));
    }
    EXPECT_THROW(facade.available(), serial::IOException);

    // Unlike the facades above, which were given the device directly, this wrapper finds it
    // through the registry.
    SerialConnWrapper link;
    link.setPort("COM_T");
    device->plug_usb();
    link.open();
    unregister_mock_device("COM_T");
    const std::weak_ptr<TestCommDevice> gone = device;
    device.reset();
    facade.close();
    // The registry, the test and the closed facade have all let go, and the wrapper that is still
    // open does not keep the device alive either.
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(message_of([&] { link.available(); }), "COM_T serial conn not responding");
    // Closing must also work when the device behind the link no longer exists.
    link.close();
}

TEST_F(MockPorts, ASimulationOffRealTimeHandsItsClockToTheOpener) {
    const auto device = add_device("COM_S", false);
    SerialConnWrapper link;
    link.setPort("COM_S");
    try {
        // The exception hands over the device's clock and does not mean failure: the link is open
        // afterwards, as checked below.
        link.open();
        FAIL() << "no time source handed over";
    } catch (const NewTimeSourceException& e) {
        // The cast gives both sides the same base type, so that the addresses compared are those
        // of the same subobject.
        EXPECT_EQ(e.time_source.get(), static_cast<TimeSourceInterface*>(device.get()));
    }
    EXPECT_TRUE(link.isOpen());
    link.close();
}

TEST_F(MockPorts, APacketHandlerOnAMockPortReachesTheTestDevice) {
    for (const bool real_time : {false, true}) {
        add_device("COM_H", real_time);
        SerialPacketHandler handler(34, {});
        ASSERT_TRUE(handler.connect("COM_H")) << real_time;
        const bytes_t reply = handler.send_bytes_wait_reply(bytes_t{std::byte{230}}, 2000ms);
        // The reply repeats the request's byte and then carries the device's text without a
        // terminator.
        bytes_t expected{std::byte{230}};
        const bytes_t text = vorn::testing::bytes_of("vorn_mc-1.2.3-test");
        expected.insert(expected.end(), text.begin(), text.end());
        EXPECT_EQ(reply, expected) << real_time;
        handler.disconnect(false);
        unregister_mock_device("COM_H");
    }
}

TEST_F(MockPorts, AHandlerKeepsTheClockOfItsDeviceAsPacingIsSwitchedEitherWay) {
    // Connected paced, then switched off and on again; connected unpaced, then switched
    // on and off again: unpaced, the handler's clock is the device's (what a hub's
    // heartbeat and waits count); its time never goes back.
    for (const bool paced_at_connect : {true, false}) {
        const auto device = add_device("COM_P", paced_at_connect);
        SerialPacketHandler handler(34, {});
        ASSERT_TRUE(handler.connect("COM_P")) << paced_at_connect;
        // Compares identity, not readings: two different clocks could happen to show the same
        // time.
        const auto on_device_clock = [&] {
            return handler.get_time_source().get() == static_cast<const TimeSourceInterface*>(device.get());
        };
        EXPECT_EQ(on_device_clock(), !paced_at_connect);
        auto before = handler.time_now();
        // Switches to the opposite pacing first and then back, so each pass crosses the change in
        // both directions.
        for (const bool paced : {!paced_at_connect, paced_at_connect}) {
            device->set_track_real_time(paced);
            EXPECT_EQ(on_device_clock(), !paced) << paced_at_connect << paced;
            const bytes_t reply = handler.send_bytes_wait_reply(bytes_t{std::byte{230}}, 2000ms);
            EXPECT_FALSE(reply.empty()) << paced_at_connect << paced;
            if (!paced) {
                // A second of the device's time is a second of the handler's, however
                // fast the device runs.
                const auto at_start = handler.time_now();
                // Sleeps on the device's clock, which off real time may run far ahead of the wall
                // clock. A handler counting real time would fall short of the second.
                device->sleep_for(1s);
                EXPECT_GE(handler.time_now() - at_start, 1s) << paced_at_connect;
            }
            const auto now = handler.time_now();
            EXPECT_GE(now, before) << paced_at_connect << paced;
            // Carried into the next switch, so the time is compared across each change of clock
            // and not just within one.
            before = now;
        }
        handler.disconnect(false);
        unregister_mock_device("COM_P");
    }
}

}  // namespace
