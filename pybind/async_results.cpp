// The classes of the asynchronous results (a state pull, a sample collection) and of the
// sample ring circular_vector_t<vorn::mc_sample_t>.

#include "async_results.hpp"

#include <future>
#include <string>
#include <typeinfo>
#include <vector>

#include "app_utils/circular_vector.hpp"
#include "app_utils/reflexio_view.hpp"
#include "app_utils/string_utils.hpp"
#include "comm/records/records.hpp"
#include "masked_view.hpp"

namespace vorn::python {

namespace {

/// The readable name of a type, namespaces kept ("std::future<...> >").
template <class T>
const char* readable_name() {
    // Built once for each type and kept until the process ends, so the returned pointer stays
    // valid.
    static const std::string name(app_utils::parseTypeName(typeid(T).name(), false));
    return name.c_str();
}

template <class T>
void bind_future_class(py::module_& m) {
    using holder_t = future_holder_t<T>;
    // pybind11 refuses to register a type twice, so a repeated call leaves the existing class in
    // place.
    if (is_registered<holder_t>()) return;
    // Made only by the client's asynchronous methods: no constructor.
    py::class_<holder_t>(m, readable_name<std::future<T>>()).def("get", [](holder_t& self) {
        // Checked before get moves the future out, so an inherited one stays in the holder and is
        // left to its destructor.
        if (self.inherited()) throw_inherited(readable_name<std::future<T>>());
        return self.get();
    });
}

using sample_ring_t = circular_vector_t<vorn::mc_sample_t>;

/// The slot of position `index` (negative counts from the newest), or IndexError.
std::size_t ring_position(const sample_ring_t& ring, long long index) {
    // Signed, so that adding a negative index cannot wrap around.
    const auto length = static_cast<long long>(ring.size());
    const long long position = index < 0 ? index + length : index;
    // With five samples, -1 becomes 4, the newest, while -6 becomes -1 and 5 stays 5, and both
    // raise. The IndexError also ends a Python for loop over the ring, which has no __iter__ and
    // is walked through __getitem__ from 0 upwards.
    if (ring.empty() || position < 0 || position >= length) throw py::index_error();
    return static_cast<std::size_t>(position);
}

void bind_sample_ring(py::module_& m) {
    if (is_registered<sample_ring_t>()) return;
    py::class_<sample_ring_t>(m, readable_name<sample_ring_t>())
        .def(py::init<>())
        .def(
            "__eq__", [](const sample_ring_t& a, const sample_ring_t& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", [](const sample_ring_t& a, const sample_ring_t& b) { return !(a == b); }, py::is_operator())
        .def("__str__",
             [](const sample_ring_t& ring) {
                 // An empty ring gives "[]"; otherwise the samples follow in index order, oldest
                 // first.
                 std::string text = "[";
                 for (std::size_t i = 0; i < ring.size(); ++i) {
                     if (i != 0) text += ", ";
                     text += reflexio::to_string(reflexio::reflexio_view<const vorn::mc_sample_t>(ring[i]));
                 }
                 return text + "]";
             })
        .def("__len__", &sample_ring_t::size)
        .def("__setitem__", [](sample_ring_t& ring, long long index,
                               const vorn::mc_sample_t& sample) { ring[ring_position(ring, index)] = sample; })
        .def("__getitem__", [](const sample_ring_t& ring, long long index) {
            // A copy, so changing a field of the returned sample in Python leaves the ring as it
            // was; the sample has to be assigned back through __setitem__.
            return vorn::mc_sample_t(ring[ring_position(ring, index)]);
        });
}

}  // namespace

void register_async_results(py::module_& m) {
    bind_future_class<reflexio::reflexio_fat_view<vorn::feed_state_t>>(m);
    bind_sample_ring(m);
    bind_future_class<std::vector<vorn::mc_sample_t>>(m);
}

}  // namespace vorn::python
