// The C# declarations against the Linux library and the emulated reader (run
// under vantrel-emu, which echoes command frames): start, wait for the reader,
// a command frame and its echo through the frame callback, a raw frame, the
// debug channel, the refused empty update, stop.  Exit code 0 when all held.
using System;
using System.Threading;
using Vantrel;

static class CsharpLinkTest
{
    static readonly object sync = new object();
    static byte lastType;
    static byte[] lastPayload;
    static int frames;

    static void OnFrame(byte type, IntPtr data, int length)
    {
        var payload = Native.Copy(data, length);
        lock (sync) {
            lastType = type;
            lastPayload = payload;
            frames++;
            Monitor.PulseAll(sync);
        }
    }

    static void OnDebug(IntPtr data, int length)
    {
        Native.Copy(data, length);
    }

    static bool Check(bool ok, string what)
    {
        Console.WriteLine((ok ? "ok: " : "FAIL: ") + what);
        return ok;
    }

    // Waits up to 5 s for the frame count to reach `count`.
    static bool WaitFrames(int count)
    {
        var until = DateTime.UtcNow.AddSeconds(5);
        lock (sync) {
            while (frames < count) {
                var left = until - DateTime.UtcNow;
                if (left <= TimeSpan.Zero)
                    return false;
                Monitor.Wait(sync, left);
            }
            return true;
        }
    }

    static bool Same(byte[] a, byte[] b)
    {
        if (a == null || a.Length != b.Length)
            return false;
        for (int i = 0; i < a.Length; i++)
            if (a[i] != b[i])
                return false;
        return true;
    }

    static int Main()
    {
        bool ok = true;
        ok &= Check(Link.State == Native.NotConnected, "state -1 before the start");
        ok &= Check(Link.Start(OnFrame, OnDebug) == 0, "the manager starts");
        // The callbacks are kept by Link only: a collection must not take them.
        GC.Collect();
        GC.WaitForPendingFinalizers();

        var until = DateTime.UtcNow.AddSeconds(10);
        while (Link.State == Native.NotConnected && DateTime.UtcNow < until)
            Thread.Sleep(10);
        int state = Link.State;
        if (!Check(state == Native.RunMode, string.Format("connected as 0x{0:x4}", state))) {
            Link.Stop();
            return 1;
        }

        var payload = new byte[] { 0xde, 0xad, 0xbe, 0xef };
        ok &= Check(Link.Send(0x7e, payload) == payload.Length + 5, "command 0x7e sent");
        if (Check(WaitFrames(1), "an answer within 5 s"))
            lock (sync)
                ok &= Check(lastType == 0x7e && Same(lastPayload, payload),
                            string.Format("echo cmd 0x{0:x2} payload {1}", lastType,
                                          BitConverter.ToString(lastPayload ?? new byte[0])));
        else
            ok = false;

        var raw = new byte[] { 0x5a, 0x22, 0x01, 0x00, 0x7e, 0xa5 };
        ok &= Check(Link.WriteData(raw, true) == raw.Length, "raw frame written");
        if (Check(WaitFrames(2), "a second answer within 5 s"))
            lock (sync)
                ok &= Check(lastType == 0x22 && Same(lastPayload, new byte[] { 0x7e }),
                            "raw frame echoed");
        else
            ok = false;

        ok &= Check(Link.WriteDebug(new byte[] { (byte)'h', (byte)'i' }) == 0, "debug write");
        ok &= Check(Link.SetProgress((s, t) => { }) == 0, "progress callback set");
        ok &= Check(Link.UpdateFirmware("fw.bin", new byte[0]) == -1, "empty image refused");
        ok &= Check(Link.SetProgress(null) == 0, "progress callback cleared");
        ok &= Check(Native.device_cmd_send(0x10, null, 1) == -1, "null payload with a length refused");

        ok &= Check(Link.Stop() == 0, "stop");
        ok &= Check(Link.State == Native.NotConnected, "state -1 after the stop");
        ok &= Check(Link.Send(0x10, null) == -1, "no send after the stop");
        Console.WriteLine(ok ? "csharp: all passed" : "csharp: failures");
        return ok ? 0 : 1;
    }
}
