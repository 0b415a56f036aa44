"""A serial line's real speed on a pty: bytes take 10 bit times each, in each direction.

A pty moves bytes as fast as the processes do; a UART at 38400 baud moves 3840 bytes a
second. The pacer holds what the service wrote until the wire would have delivered it, and
holds what the peer writes until the wire would have carried it, so a transfer over the bench
takes as long as it would on the bike.
"""

import threading
import time


class LinePacer:
    def __init__(self, baud=38400):
        self.baud = baud
        self.byte_s = 10.0 / baud
        self._lock = threading.Lock()
        self._rx_free = 0.0   # when the wire from the service is idle again
        self._tx_free = 0.0   # when the wire to the service is idle again
        self.rx_bytes = 0     # bytes the service sent
        self.tx_bytes = 0     # bytes the peer sent

    def _advance(self, attr, n):
        with self._lock:
            now = time.monotonic()
            done = max(now, getattr(self, attr)) + n * self.byte_s
            setattr(self, attr, done)
        return done

    def arrive(self, n):
        """N bytes were read from the service: returns once the wire has delivered them."""
        done = self._advance("_rx_free", n)
        self.rx_bytes += n
        _sleep_until(done)

    def depart(self, n):
        """N bytes are about to be written to the service: returns once they are on the wire."""
        done = self._advance("_tx_free", n)
        self.tx_bytes += n
        _sleep_until(done)

    def counts(self):
        return self.rx_bytes, self.tx_bytes

    def wire_seconds(self, n_bytes):
        return n_bytes * self.byte_s


def _sleep_until(t):
    left = t - time.monotonic()
    if left > 0:
        time.sleep(left)
