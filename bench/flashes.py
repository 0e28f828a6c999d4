"""The stamps of a flashing testpic, as bench/latency.py reads them."""
import tempfile, threading


class Flashes:
    """Copies the 'flash <level> <ns>' lines of PROC (a testpic flash with
    its standard output a text pipe) into a file, `path`, as they come;
    close() once PROC has ended."""

    def __init__(self, proc):
        self.file = tempfile.NamedTemporaryFile('w', delete=False)
        self.path = self.file.name
        self.thread = threading.Thread(target=self._copy, args=(proc,))
        self.thread.start()

    def _copy(self, proc):
        for line in proc.stdout:
            if line.startswith('flash'):
                self.file.write(line)
                self.file.flush()

    def close(self):
        self.thread.join()
        self.file.close()
