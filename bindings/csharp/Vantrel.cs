// C# declarations of the vantrel library's C interface (vantrel.h), for .NET
// and mono hosts; VantrelReader.cs builds a reader object on them.
//
// Which file DllImport("vantrel") loads.  On Windows (.NET or mono) it is
// vantrel.dll, next to the program or on the DLL search path.  On Linux the
// runtime package installs libvantrel.so.0 only (the libvantrel.so link comes
// with the development package), and DllImport looks for libvantrel.so: mono
// is told to load libvantrel.so.0 instead by the dllmap in Vantrel.dll.config,
// which goes next to the assembly these declarations are compiled into, named
// after it (Vantrel.dll.config beside a Vantrel.dll, or <program>.exe.config
// when they are part of the program).  Without it mono needs libvantrel.so.
// The name stays "vantrel" rather than a file name so that the same source is
// right on Windows, where no such file is needed.  .NET (Core, 5 and later) on
// Linux does not read dllmaps: there a host maps the name itself with
// NativeLibrary.SetDllImportResolver, or installs the development package.
// On Windows the search is restricted to the assembly's own folder and
// System32 (DefaultDllImportSearchPaths on every import): a vantrel.dll in the
// working folder or on PATH is never loaded, and libusb-1.0.dll comes from
// vantrel.dll's folder.
//
// Frame, debug and link callbacks run on the library's delivery thread, one
// at a time (see vantrel.h): they may write to the reader.  They may Invoke
// (synchronously) onto a window's thread only when that thread never stops
// the manager or sets the link callback while such a callback may be waiting
// for it: both wait for the callback under way.  BeginInvoke (posting) is
// always safe.  The data pointers they receive are valid only until they
// return, so copy what you need with Marshal.Copy or Native.Copy.  An
// exception must not leave a callback: it would end the process.  The log
// callback runs on whichever thread logs, and must not call into the library
// (but for the reason and state queries).
//
// Why a call failed: Native.wcid_last_error() right after it, on the same
// thread (a P/Invoke runs on the calling thread, so the library's per-thread
// reason is that thread's), and Native.ErrorText() for a sentence.
//
// A delegate handed to the library must stay alive for as long as the library
// may call it: the Link class keeps every one it hands over, from before the
// call and for the life of the process (Link.Keep, also for a host that calls
// Native directly).  Call
// Native.wcid_manage_thread_stop() (or Link.Stop()) before the process ends,
// and always before the library is unloaded.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Vantrel
{

/// <summary>One well-formed frame from the reader: command byte, payload pointer and length.</summary>
[UnmanagedFunctionPointer(CallingConvention.Cdecl)]
public delegate void FrameCallback(byte type, IntPtr data, int length);

/// <summary>The bytes of one packet on the debug channel (1 to 64).</summary>
[UnmanagedFunctionPointer(CallingConvention.Cdecl)]
public delegate void DebugCallback(IntPtr data, int length);

/// <summary>Firmware progress: image bytes acknowledged so far and the image size.</summary>
[UnmanagedFunctionPointer(CallingConvention.Cdecl)]
public delegate void ProgressCallback(uint sent, uint total);

/// <summary>The state of the link changed: -1 (closed) or the product ID it opened under,
/// and why it closed (a <see cref="WcidError"/>; Ok when it opened).</summary>
[UnmanagedFunctionPointer(CallingConvention.Cdecl)]
public delegate void LinkCallback(int state, int reason, IntPtr user);

/// <summary>One diagnostic line of the library (zero-terminated, no line feed), valid
/// only during the call.</summary>
[UnmanagedFunctionPointer(CallingConvention.Cdecl)]
public delegate void LogCallback(IntPtr line, IntPtr user);

/// <summary>Why a call failed (wcid_error); the values are fixed.</summary>
public enum WcidError
{
    Ok = 0,
    NotStarted = 1,
    NoReader = 2,
    Access = 3,
    Busy = 4,
    NoDriver = 5,
    Argument = 6,
    InCallback = 7,
    Forked = 8,
    UpdateRunning = 9,
    NoBootLoader = 10,
    Retries = 11,
    CancelledByReader = 12,
    Cancelled = 13,
    Io = 14,
    Gone = 15,
    NoMemory = 16,
    BootLoader = 17,
    Configuration = 18,
    NoUpdate = 19,
}

/// <summary>One attached reader (wcid_reader_info): 100 bytes, as in C.</summary>
[StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
public struct ReaderInfo
{
    /// <summary>Bus and port chain, "1-4.2".</summary>
    [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)]
    public string Port;
    public ushort ProductId;
    public byte Bus;
    public byte Address;
    /// <summary>Serial number; empty when it has none or cannot be read.</summary>
    [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 64)]
    public string Serial;

    /// <summary>"1-4.2 2e3c:2331 A1B2C3": the reader's strings shown with their control
    /// characters escaped (see Native.Printable).</summary>
    public override string ToString()
    {
        return string.Format("{0} 2e3c:{1:x4} {2}", Native.Printable(Port), ProductId,
                             string.IsNullOrEmpty(Serial) ? "-" : Native.Printable(Serial));
    }
}

/// <summary>The library's exports, one to one.  Each is looked for only in the assembly's
/// folder and System32 (Search).</summary>
public static class Native
{
    public const string Library = "vantrel";
    const DllImportSearchPath Search =
        DllImportSearchPath.AssemblyDirectory | DllImportSearchPath.System32;

    /// <summary>Link state when no reader is open.</summary>
    public const int NotConnected = -1;
    public const int BootLoader = 0x2330;
    public const int RunMode = 0x2331;
    public const int RunModeSecond = 0x2332;

    /// <summary>Largest payload of one command frame.</summary>
    public const int MaxPayload = 65530;

    /// <summary>Largest firmware image: fw_update_send takes its size as an int.</summary>
    public const long MaxImage = int.MaxValue;

    /// <summary>The version of vantrel.h these declarations follow; vantrel_version()
    /// tells the library's.</summary>
    public const int VersionMajor = 0;
    public const int VersionMinor = 3;
    public const int VersionPatch = 0;

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_manage_thread_init(FrameCallback frameCb, DebugCallback debugCb);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_manage_thread_stop();

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_device_connect_state();

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_data_write(byte[] data, ushort length, byte endFlag);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_debug_write(byte[] data, ushort length);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int device_cmd_send(byte command, byte[] data, uint length);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
               BestFitMapping = false, ThrowOnUnmappableChar = true)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int fw_update_send(string fileName, byte[] image, int size);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int fw_update_progress_set(ProgressCallback cb);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int fw_update_cancel();

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_last_error();

    /// <summary>Static text owned by the library: never freed (see ErrorText).</summary>
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern IntPtr wcid_error_text(int reason);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_link_problem();

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_log_set(LogCallback cb, IntPtr user);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_link_callback_set(LinkCallback cb, IntPtr user);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern uint vantrel_version();

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_reader_list([Out] ReaderInfo[] readers, int max);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_reader_select(string portOrSerial);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_reader_current(out ReaderInfo reader);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_capture_start(string path);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [DefaultDllImportSearchPaths(Search)]
    public static extern int wcid_capture_stop();

    /// <summary>The attached readers, in port order.</summary>
    public static ReaderInfo[] Readers()
    {
        var readers = new ReaderInfo[16];
        int n = wcid_reader_list(readers, readers.Length);
        if (n < 0)
            return new ReaderInfo[0];
        if (n > readers.Length) {
            readers = new ReaderInfo[n];
            n = Math.Min(wcid_reader_list(readers, readers.Length), n);
        }
        Array.Resize(ref readers, Math.Max(n, 0));
        return readers;
    }

    /// <summary>The sentence for a reason.</summary>
    public static string ErrorText(int reason)
    {
        return Marshal.PtrToStringAnsi(wcid_error_text(reason));
    }

    /// <summary>
    /// Outside text (a reader's port or serial number, a file name, a line of the library)
    /// as a line for people shows it: every control character, format character and line
    /// or paragraph separator as \xHH or \uHHHH, so that none can end the line, move the
    /// cursor or reach a terminal as an escape sequence.  Machine output carries the exact
    /// text instead.
    /// </summary>
    public static string Printable(string text)
    {
        if (text == null)
            return null;
        var shown = new StringBuilder(text.Length);
        foreach (char c in text) {
            var category = char.GetUnicodeCategory(c);
            if (char.IsControl(c) || category == System.Globalization.UnicodeCategory.Format ||
                category == System.Globalization.UnicodeCategory.LineSeparator ||
                category == System.Globalization.UnicodeCategory.ParagraphSeparator)
                shown.AppendFormat(c < 0x100 ? "\\x{0:x2}" : "\\u{0:x4}", (int)c);
            else
                shown.Append(c);
        }
        return shown.ToString();
    }

    /// <summary>Copies the bytes a callback received into a new array.</summary>
    public static byte[] Copy(IntPtr data, int length)
    {
        var bytes = new byte[length > 0 ? length : 0];
        if (bytes.Length > 0 && data != IntPtr.Zero)
            Marshal.Copy(data, bytes, 0, bytes.Length);
        return bytes;
    }
}

/// <summary>
/// The exports with the callbacks kept alive: every delegate handed to the
/// library stays referenced for the life of the process (see Keep).
/// </summary>
public static class Link
{
    static readonly object guard = new object();

    // Delegates by identity: two equal delegates are two native entry points.
    sealed class SameObject : IEqualityComparer<object>
    {
        public new bool Equals(object a, object b) { return ReferenceEquals(a, b); }
        public int GetHashCode(object o)
        {
            return System.Runtime.CompilerServices.RuntimeHelpers.GetHashCode(o);
        }
    }

    // Never emptied: the library may go on calling a delegate after the call
    // that replaced it was refused (a progress callback during an update, a
    // log callback set from inside the log callback), and a delivery under way
    // may still be in the one another replaced.
    static readonly HashSet<object> kept = new HashSet<object>(new SameObject());
    // The log callback made for each handler, so that setting one handler
    // again keeps no new delegate.
    static readonly Dictionary<object, LogCallback> logFor =
        new Dictionary<object, LogCallback>(new SameObject());

    /// <summary>Keeps `cb` from the collector for the life of the process and returns
    /// it; call it before handing a delegate to the library (Native.*): the pointer the
    /// library gets stays valid whatever the library does with it.</summary>
    public static T Keep<T>(T cb) where T : class
    {
        if (cb != null)
            lock (kept)
                kept.Add(cb);
        return cb;
    }

    /// <summary>Starts the manager; a null callback keeps the registered one.</summary>
    public static int Start(FrameCallback frameCb, DebugCallback debugCb)
    {
        return Native.wcid_manage_thread_init(Keep(frameCb), Keep(debugCb));
    }

    /// <summary>Stops the manager; returns once no library thread is left.</summary>
    public static int Stop()
    {
        return Native.wcid_manage_thread_stop();
    }

    public static int State
    {
        get { return Native.wcid_device_connect_state(); }
    }

    /// <summary>Sends one command frame; the frame length, or -1.</summary>
    public static int Send(byte command, byte[] payload)
    {
        payload = payload ?? new byte[0];
        return Native.device_cmd_send(command, payload, (uint)payload.Length);
    }

    /// <summary>Raw bytes on the data channel, ended as a message when end is true.</summary>
    public static int WriteData(byte[] data, bool end)
    {
        if (data.Length > ushort.MaxValue)
            throw new ArgumentException("at most 65535 bytes per write", "data");
        return Native.wcid_data_write(data, (ushort)data.Length, (byte)(end ? 1 : 0));
    }

    /// <summary>Raw bytes on the debug channel; the number of bytes not sent.</summary>
    public static int WriteDebug(byte[] data)
    {
        if (data.Length > ushort.MaxValue)
            throw new ArgumentException("at most 65535 bytes per write", "data");
        return Native.wcid_debug_write(data, (ushort)data.Length);
    }

    /// <summary>Sets (or with null clears) the firmware progress callback.</summary>
    public static int SetProgress(ProgressCallback cb)
    {
        return Native.fw_update_progress_set(Keep(cb));
    }

    /// <summary>Updates the firmware; blocks for seconds.  0 on success, -1 otherwise.</summary>
    public static int UpdateFirmware(string fileName, byte[] image)
    {
        return Native.fw_update_send(fileName, image, image.Length);
    }

    /// <summary>Ends a running update at once (from any thread): it returns -1 with
    /// WcidError.Cancelled.  -1 when none runs.</summary>
    public static int CancelUpdate()
    {
        return Native.fw_update_cancel();
    }

    /// <summary>Why this thread's last failed call failed (not cleared by a success).</summary>
    public static WcidError LastError
    {
        get { return (WcidError)Native.wcid_last_error(); }
    }

    public static string ErrorText(WcidError reason)
    {
        return Native.ErrorText((int)reason);
    }

    /// <summary>Why no reader is open; Ok while one is.</summary>
    public static WcidError Problem
    {
        get { return (WcidError)Native.wcid_link_problem(); }
    }

    /// <summary>
    /// Sends the library's lines to `lines` instead of standard output (null: standard
    /// output again).  It runs on the library's threads, must return quickly and must not
    /// call into the library.
    /// </summary>
    public static int SetLog(Action<string> lines)
    {
        LogCallback cb = null;
        if (lines != null) {
            lock (guard) {
                if (!logFor.TryGetValue(lines, out cb)) {
                    cb = Keep<LogCallback>((line, user) => lines(Marshal.PtrToStringAnsi(line)));
                    logFor.Add(lines, cb);
                }
            }
        }
        return Native.wcid_log_set(cb, IntPtr.Zero);
    }

    /// <summary>Calls `cb` on every opening and closing of the link (null: off).</summary>
    public static int SetLinkCallback(LinkCallback cb)
    {
        return Native.wcid_link_callback_set(Keep(cb), IntPtr.Zero);
    }

    /// <summary>The library's version, (major &lt;&lt; 16) | (minor &lt;&lt; 8) | patch.</summary>
    public static uint Version
    {
        get { return Native.vantrel_version(); }
    }
}

}
