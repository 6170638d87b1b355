# Drives a simulated serial device as an independent master (pymodbus, RTU or ASCII framing);
# prints one line per step. Arguments: the line's device path, then "rtu" or "ascii".
import sys
from pymodbus.client import ModbusSerialClient
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer
from pymodbus.mei_message import ReadDeviceInformationRequest
framer = ModbusAsciiFramer if sys.argv[2] == "ascii" else ModbusRtuFramer
c = ModbusSerialClient(sys.argv[1], framer=framer, baudrate=19200, timeout=1, retries=0)
assert c.connect()
print("w", not c.write_registers(10, [11, 22, 33], slave=1).isError())
print("r", c.read_holding_registers(10, 3, slave=1).registers)
print("c", not c.write_coils(0, [True, False, True], slave=1).isError(), c.read_coils(0, 3, slave=1).bits[:3])
e = c.read_holding_registers(9999, 2, slave=1)
print("e", e.isError(), getattr(e, "exception_code", None))
i = c.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=1))
print("i", sorted((k, v.decode()) for k, v in i.information.items()))
# Another unit on the line: silence, which the master reports as an error of its own.
print("o", c.read_holding_registers(0, 1, slave=2).isError())
c.close()
