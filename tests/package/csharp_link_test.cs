// The C# declarations against the Linux library and the emulated reader (run
// under vantrel-emu, which echoes command frames): the library's lines through
// the log callback, start, wait for the reader, the link callback, a command
// frame and its echo through the frame callback, a raw frame, the debug
// channel, the refused empty update and its reason, an update whose progress
// callback outlives a refused replacement and a collection (as does the log
// callback a refused replacement from inside it left in place), stop, the
// reasons after it; on Windows every import is looked for only beside the
// assembly and in System32.  Exit code 0 when all held.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using Vantrel;

static class CsharpLinkTest
{
    static readonly object sync = new object();
    static byte lastType;
    static byte[] lastPayload;
    static int frames;
    static readonly List<string> logLines = new List<string>();
    static readonly List<string> linkChanges = new List<string>();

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

    // "2331 Ok" when the reader opened, "closed Cancelled" when a stop closed it.
    static void OnLink(int state, int reason, IntPtr user)
    {
        Add(linkChanges, string.Format("{0} {1}", state < 0 ? "closed" : state.ToString("x4"),
                                       (WcidError)reason));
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

    // Waits up to 5 s until `done` holds; it runs with sync held.
    static bool WaitUntil(Func<bool> done)
    {
        var until = DateTime.UtcNow.AddSeconds(5);
        lock (sync) {
            while (!done()) {
                var left = until - DateTime.UtcNow;
                if (left <= TimeSpan.Zero)
                    return false;
                Monitor.Wait(sync, left);
            }
            return true;
        }
    }

    static bool WaitFrames(int count)
    {
        return WaitUntil(() => frames >= count);
    }

    // `list` is guarded by sync.
    static bool WaitFor(List<string> list, string item)
    {
        return WaitUntil(() => list.Contains(item));
    }

    static void Add(List<string> list, string item)
    {
        lock (sync) {
            list.Add(item);
            Monitor.PulseAll(sync);
        }
    }

    // A failed call's reason and its text, read on the thread that made it.  The
    // reason stays until another call fails: the call before must have failed
    // for another reason, or none.
    static bool CheckReason(WcidError want, string what)
    {
        WcidError got = Link.LastError;
        string text = Link.ErrorText(got);
        return Check(got == want && text == Native.ErrorText((int)want) && text.Length > 0 &&
                         text != Link.ErrorText((WcidError)1000),
                     string.Format("{0}: reason {1}, \"{2}\"", what, got, text));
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

    // A full collection, finalizers included: what nothing keeps is gone.
    static void Collect()
    {
        GC.Collect();
        GC.WaitForPendingFinalizers();
        GC.Collect();
    }

    static int progressCalls;
    static int refusedProgress = -2;
    static WcidError refusedProgressReason;

    // The progress and log delegates below are made where they are handed
    // over and held by nothing of this program: only Link keeps them.
    static void SetCountingProgress()
    {
        Link.SetProgress((sent, total) =>
                         {
                             if (Interlocked.Increment(ref progressCalls) != 1)
                                 return;
                             // Refused while the update runs: the library keeps
                             // calling this delegate.
                             refusedProgress = Link.SetProgress((s, t) => { });
                             refusedProgressReason = Link.LastError;
                             Collect();
                         });
    }

    static int refusedLog = -2;
    static WcidError refusedLogReason;

    static void SetLogThatReplacesItself()
    {
        Link.SetLog(line =>
                    {
                        if (line == "wcid_device_connect" && refusedLog == -2) {
                            refusedLog = Link.SetLog(other => { });
                            refusedLogReason = Link.LastError;
                            Collect();
                        }
                        Add(logLines, line);
                    });
    }

    static int Main()
    {
        bool ok = true;
        ok &= Check(Link.Version == (uint)(Native.VersionMajor << 16 | Native.VersionMinor << 8 |
                                           Native.VersionPatch),
                    string.Format("library version 0x{0:x6}", Link.Version));
        if (!LoadedLibrary.Check())
            return 1;
        ok &= Check(Marshal.SizeOf(typeof(ReaderInfo)) == 100 &&
                        (int)Marshal.OffsetOf(typeof(ReaderInfo), "ProductId") == 32 &&
                        (int)Marshal.OffsetOf(typeof(ReaderInfo), "Bus") == 34 &&
                        (int)Marshal.OffsetOf(typeof(ReaderInfo), "Address") == 35 &&
                        (int)Marshal.OffsetOf(typeof(ReaderInfo), "Serial") == 36,
                    "ReaderInfo has the C layout");
        const DllImportSearchPath safe =
            DllImportSearchPath.AssemblyDirectory | DllImportSearchPath.System32;
        int imports = 0, unsafeImports = 0;
        foreach (var m in typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static)) {
            if ((m.Attributes & MethodAttributes.PinvokeImpl) == 0)
                continue;
            imports++;
            var paths = (DefaultDllImportSearchPathsAttribute)Attribute.GetCustomAttribute(
                m, typeof(DefaultDllImportSearchPathsAttribute));
            if (paths == null || paths.Paths != safe)
                unsafeImports++;
        }
        ok &= Check(imports > 0 && unsafeImports == 0,
                    string.Format("{0} of {1} imports search more than the assembly's folder and "
                                      + "System32", unsafeImports, imports));
        var readers = Native.Readers();
        ok &= Check(readers.Length == 1 && readers[0].ProductId == Native.RunMode &&
                        readers[0].Port.Contains("-"),
                    string.Format("one reader listed ({0})",
                                  readers.Length > 0 ? readers[0].Port : "none"));
        if (readers.Length == 1)
            ok &= Check(Native.wcid_reader_select(readers[0].Port) == 0, "the reader chosen");
        ok &= Check(Link.State == Native.NotConnected, "state -1 before the start");
        ok &= Check(Link.Problem == WcidError.NotStarted, "no manager: the link problem says so");
        ok &= Check(Link.Send(0x10, null) == -1, "no send before the start");
        ok &= CheckReason(WcidError.NotStarted, "send before the start");
        SetLogThatReplacesItself();
        ok &= Check(Link.SetLinkCallback(OnLink) == 0, "link callback set");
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

        ok &= Check(Link.Problem == WcidError.Ok, "open: no link problem");
        ok &= Check(WaitFor(logLines, "wcid_device_connect"),
                    "the connect line through the log callback");
        ok &= Check(WaitFor(linkChanges, "2331 Ok"), "the link callback saw the reader open");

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
        ok &= CheckReason(WcidError.Argument, "empty image");
        ok &= Check(Link.CancelUpdate() == -1, "no update to cancel");
        ok &= Check(Link.SetProgress(null) == 0, "progress callback cleared");
        ok &= Check(Native.device_cmd_send(0x10, null, 1) == -1, "null payload with a length refused");
        ok &= Check(refusedLog == -1 && refusedLogReason == WcidError.InCallback,
                    string.Format("a log callback set from inside one refused ({0})",
                                  refusedLogReason));

        // 20 blocks through the reader's restart into its boot loader; the
        // progress callback is called after each, a collection after the
        // refusal of its replacement notwithstanding.
        SetCountingProgress();
        Collect();
        var image = new byte[20 * 1024];
        new Random(7).NextBytes(image);
        ok &= Check(Link.UpdateFirmware("fw.bin", image) == 0, "update with progress");
        ok &= Check(refusedProgress == -1 && refusedProgressReason == WcidError.UpdateRunning,
                    string.Format("progress callback refused during the update ({0})",
                                  refusedProgressReason));
        ok &= Check(progressCalls == 21, string.Format("{0} progress calls", progressCalls));
        ok &= Check(Link.SetProgress(null) == 0, "progress callback cleared again");

        ok &= Check(Link.Stop() == 0, "stop");
        ok &= Check(Link.State == Native.NotConnected, "state -1 after the stop");
        ok &= Check(WaitFor(logLines, "wcid_device_close"),
                    "the close line through the log callback");
        ok &= Check(WaitFor(linkChanges, "closed Cancelled"),
                    "the link callback saw the stop close it");
        ok &= Check(Link.Send(0x10, null) == -1, "no send after the stop");
        ok &= CheckReason(WcidError.NotStarted, "send after the stop");
        ok &= Check(Link.SetLog(null) == 0, "log back on standard output");
        Console.WriteLine(ok ? "csharp: all passed" : "csharp: failures");
        return ok ? 0 : 1;
    }
}
