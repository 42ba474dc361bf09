// Library objects that a child of fork() inherited from its parent.
//
// The child runs only the thread that forked: the readers, polling and auto-connect
// threads of its hubs, the sim threads of its simulations and the workers of its futures
// are not there, and the locks they held stay held. So a hub, client, simulation or
// mock-device handle of the parent raises RuntimeError when the child uses it, instead of
// waiting for an answer that never comes, and Python's share of it is never given back
// (python_share_t): its destructor would join and lock what is not there. What the child
// builds itself is its own and works as anywhere.
//
// An object is the parent's when Python's share of it was taken in an earlier process
// generation (app_utils/process_fork.hpp); the child cannot have taken a share of one:
// the calls that hand out simulations and hubs refuse the parent's objects first.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "binding.hpp"
#include "gil.hpp"

namespace vorn::python {

bool held_for_the_parent(py::handle object) {
    if (!object || py::detail::get_type_info(Py_TYPE(object.ptr())) == nullptr) return false;
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    for (const py::detail::value_and_holder& part : py::detail::values_and_holders(instance)) {
        if (!part.holder_constructed() || part.type->default_holder) continue;
        // Every shared holder has the layout of a shared pointer of any type.
        const auto& holder = part.holder<std::shared_ptr<const void>>();
        if (const auto* share = std::get_deleter<python_share_t>(holder); share != nullptr && share->inherited())
            return true;
    }
    return false;
}

void throw_inherited(std::string_view class_name) {
    throw std::runtime_error(std::string(class_name) +
                             " object was created in the parent process and cannot be used after fork: create a "
                             "new one in this process");
}

void require_this_process(py::handle object) {
    if (held_for_the_parent(object)) throw_inherited(Py_TYPE(object.ptr())->tp_name);
}

}  // namespace vorn::python
