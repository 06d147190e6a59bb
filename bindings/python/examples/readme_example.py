import vantrel

with vantrel.Reader() as reader:
    state = reader.wait_connected(timeout=5)
    print(f"connected: 2e3c:{state:04x}")
    reader.send(0x10, b"\x01\x02")
    frame = reader.next_frame(timeout=1)
    print(f"answer 0x{frame.command:02x}: {frame.payload.hex()}")
    for packet in reader.debug_packets(timeout=0.2):
        print("debug:", packet.hex())
