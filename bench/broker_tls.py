"""TLS to the bench's broker: a test CA and a server certificate for 127.0.0.1 and
localhost (made with openssl at start, by the same code as the firmware servers'
certificates), for mosquitto's second listener, and a second CA that signed nothing.

    python3 -m bench up --tls        # the device connects to the TLS listener

`install` points the device at the TLS listener: MqttTls=1, MqttPort, and the
test CA (or the wrong one) copied into the device as MqttCaFile.
"""

import os
import shutil

from bench.firmware import TestCa

CA_DEVICE_PATH = "/iot/conf/mqtt-ca.pem"


def broker_certificates(sandbox):
    """The certificates of the broker's TLS listener, in the sandbox's run directory."""
    return TestCa(os.path.join(sandbox.root, "run", "broker-tls"))


def install(sandbox, ca, port, wrong=False):
    """The device's settings for the TLS listener on PORT, verified against CA's
    test CA (WRONG: the CA that did not sign the broker's certificate)."""
    shutil.copyfile(ca.wrong_ca if wrong else ca.ca, sandbox.path(CA_DEVICE_PATH))
    sandbox.set_ini(MqttTls=1, MqttCaFile=CA_DEVICE_PATH, MqttPort=port)
