// Which file of the library a C# test program runs against: the process must
// have mapped one file named libvantrel*, the one VANTREL_LIBRARY names (the
// build under test), whatever else the machine's loader could find.
using System;
using System.Collections.Generic;
using System.IO;

static class LoadedLibrary
{
    // The files named libvantrel* in /proc/self/maps, each once.
    static List<string> Files()
    {
        var files = new List<string>();
        foreach (var line in File.ReadAllLines("/proc/self/maps")) {
            int at = line.IndexOf('/');
            if (at < 0)
                continue;
            string path = line.Substring(at);
            if (Path.GetFileName(path).StartsWith("libvantrel") && !files.Contains(path))
                files.Add(path);
        }
        return files;
    }

    // Call after the first call into the library.  Prints what was loaded; false
    // unless it is VANTREL_LIBRARY and nothing else.
    public static bool Check()
    {
        string want = Environment.GetEnvironmentVariable("VANTREL_LIBRARY");
        var files = Files();
        string loaded = files.Count > 0 ? string.Join(", ", files.ToArray()) : "nothing";
        bool ok = !string.IsNullOrEmpty(want) && files.Count == 1 && files[0] == want;
        Console.WriteLine("{0}: the library loaded from {1}{2}", ok ? "ok" : "FAIL", loaded,
                          ok ? "" : string.Format(", not VANTREL_LIBRARY={0}", want));
        return ok;
    }
}
