"""Old import names of the quarnd test helpers, kept for tests written against them. The
helpers now live with the server's, one module per job:

    paths            locations.py         build_dir, source_dir, binary("quarnd"), short_dir
    crypto           record_encryption.py name_hash, decrypt, zbase32, zbase32_decode
    records files    records_file.py      write_records, plaintext_of, type_number
    process control  processes.py         Quarnd, quarnd_started
    client           quarnd_client.py     Client, HANDSHAKE_ENDS

Quarnd and started are not here: the one Quarnd (processes.py) takes (url, records_file,
*options) and has the Process interface (stderr.text(), wait(), stop())."""

from locations import binary, build_dir, source_dir
from quarnd_client import HANDSHAKE_ENDS, REPLY_TIMEOUT, SEND_TIMEOUT, Client
from record_encryption import decrypt, name_hash
from record_encryption import zbase32 as b32z_encode
from record_encryption import zbase32_decode as b32z_decode
from records_file import plaintext_of, type_number, write_records

__all__ = ["HANDSHAKE_ENDS", "REPLY_TIMEOUT", "SEND_TIMEOUT", "Client", "b32z_decode",
           "b32z_encode", "build_dir", "decrypt", "name_hash", "plaintext_of", "quarnd_binary",
           "source_dir", "type_number", "write_records"]


def quarnd_binary():
    return binary("quarnd")
