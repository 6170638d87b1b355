// Every protocol the program serves. A new protocol adds its binding here.
#include "protocols/binding.hpp"

namespace velk::app {

ProtocolBinding modbus_binding();
ProtocolBinding dlt645_binding();
ProtocolBinding iec104_binding();
ProtocolBinding opcua_binding();

std::span<const ProtocolBinding> protocol_bindings() {
  static const std::vector<ProtocolBinding> all{modbus_binding(), dlt645_binding(), iec104_binding(), opcua_binding()};
  return all;
}

}  // namespace velk::app
