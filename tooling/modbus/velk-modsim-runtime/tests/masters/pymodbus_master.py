# Drives a simulated device as an independent master (pymodbus); prints one line per step.
import sys
from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest
c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]))
assert c.connect()
print("w", not c.write_registers(10, [11, 22, 33], slave=1).isError())
r = c.read_holding_registers(10, 3, slave=1)
print("r", r.registers)
b = c.read_coils(0, 3, slave=1)
print("c", b.bits[:3])
e = c.read_holding_registers(9999, 2, slave=1)
print("e", e.isError(), getattr(e, "exception_code", None))
for code in (1, 4):
    i = c.execute(ReadDeviceInformationRequest(read_code=code, object_id=0, unit=1))
    print("i", code, i.more_follows, sorted((k, v.decode()) for k, v in i.information.items()))
c.close()
