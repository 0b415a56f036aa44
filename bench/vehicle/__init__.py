"""The virtual bike: the MCU/BLE board on HSL2 and the lock controller with the bike bus on HSL1.

Written from the documented wire formats only; it shares no code with the service.
"""
