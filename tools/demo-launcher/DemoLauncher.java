import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * A stand-in for the real launcher: reports how it was started and exits 0.
 *
 * <p>It prints every argument it received, its working directory, the Java runtime it runs on
 * (version, home, number of modules in the boot layer) and, for each "--show-file PATH"
 * argument pair, the first line of that file. A start that reaches the last line proves that the
 * runtime was installed whole and runs.
 *
 * <p>When the environment variable DEMO_LAUNCHER_SLEEP_SECONDS holds a number, it sleeps that
 * long before exiting, so that the bootstrapper's cost while a launcher runs can be measured.
 * Only java.base is used, so the smallest runtime image runs it too.
 */
public final class DemoLauncher {
  private DemoLauncher() {}

  public static void main(String[] args) throws InterruptedException {
    System.out.println("demo launcher: started");
    System.out.println("  arguments (" + args.length + "):");
    for (int i = 0; i < args.length; i++) {
      System.out.println("    [" + i + "] " + args[i]);
    }
    System.out.println("  working directory: " + Path.of("").toAbsolutePath());
    System.out.println(
        "  java: "
            + System.getProperty("java.version")
            + " ("
            + System.getProperty("java.vm.name")
            + ")");
    System.out.println("  java home: " + System.getProperty("java.home"));
    System.out.println("  modules: " + ModuleLayer.boot().modules().size());
    System.out.println("  classpath: " + System.getProperty("java.class.path"));
    for (int i = 0; i + 1 < args.length; i++) {
      if (args[i].equals("--show-file")) {
        System.out.println("  file " + args[i + 1] + ": " + firstLine(Path.of(args[i + 1])));
      }
    }

    String sleep = System.getenv("DEMO_LAUNCHER_SLEEP_SECONDS");
    if (sleep != null && !sleep.isEmpty()) {
      double seconds = Double.parseDouble(sleep);
      System.out.println("  sleeping " + seconds + " s");
      System.out.flush();
      Thread.sleep((long) (seconds * 1000));
    }
    System.out.println("demo launcher: done");
  }

  private static String firstLine(Path path) {
    try {
      List<String> lines = Files.readAllLines(path, StandardCharsets.UTF_8);
      return lines.isEmpty() ? "(empty)" : lines.get(0);
    } catch (IOException e) {
      return "(unreadable: " + e + ")";
    }
  }
}
