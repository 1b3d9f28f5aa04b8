#!/usr/bin/env python3
"""The status page in a real browser (headless Chromium driven by Selenium)
against the running service under the simulated train.

    status_page_browser.py URL --broker-down CMD --broker-up CMD [--screenshot PNG]

Checks, each with its own bound, and reports every one that fails:
  - the page loads and shows the detected baseline and a frame rate above 0;
  - the frames chart has points;
  - when the broker goes away (CMD run by the shell) a shore destination
    turns failing and its outbox backlog grows, both within 5 s;
  - when it comes back, no shore destination is failing and the backlog
    drains;
  - nothing was logged as an error in the browser's console, at any time.
"""
import argparse
import re
import subprocess
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

SHORE = "pubsub/quil/toshore/"
failures = []


def check(name, ok, detail=""):
    print(f"browser: {'ok' if ok else 'FAILED'} {name}{': ' + detail if detail and not ok else ''}",
          flush=True)
    if not ok:
        failures.append(name)
    return ok


def wait_for(condition, seconds):
    """Polls condition() until it returns a true value or the bound passes."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = condition()
        except (StaleElementReferenceException, ValueError):
            value = None
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.2)


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def shore_rows(driver):
    """Destination name -> (failing, backlog messages or None) of every shore row."""
    rows = {}
    for tr in driver.find_elements(By.CSS_SELECTOR, "#destinations tbody tr"):
        name = tr.get_attribute("data-destination")
        if not name.startswith(SHORE):
            continue
        backlog = tr.find_element(By.CSS_SELECTOR, "td.backlog").text.strip()
        rows[name] = ("failing" in tr.get_attribute("class").split(), int(backlog) if backlog else None)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--broker-down", required=True)
    ap.add_argument("--broker-up", required=True)
    ap.add_argument("--screenshot", help="where to save the page as it looks while data flows")
    args = ap.parse_args()

    options = Options()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--disable-background-networking", "--window-size=1400,1000"):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    errors_seen = []
    try:
        driver.get(args.url)
        check("the page has its title", "dpx_ztr" in driver.title, driver.title)

        baseline = wait_for(
            lambda: re.fullmatch(r"\d+\.\d+", driver.find_element(By.ID, "baseline-version").text),
            60)
        check("the detected baseline is shown", baseline is not None,
              driver.find_element(By.ID, "baseline-version").text)

        def frame_rate():
            cell = driver.find_element(By.CSS_SELECTOR, 'tr[data-source="frames"] td.rate')
            return float(cell.text) > 0
        check("the frame rate is above zero", wait_for(frame_rate, 30))

        def chart_points():
            line = driver.find_element(By.CSS_SELECTOR, "#chart-frames polyline")
            points = [p for p in line.get_attribute("points").split() if p]
            return len(points) >= 2 and any(float(p.split(",")[1]) < 108 for p in points)
        check("the frames chart has points", wait_for(chart_points, 30))

        check("shore destinations are listed and flowing",
              wait_for(lambda: shore_rows(driver) and not any(f for f, _ in shore_rows(driver).values()),
                       30), str(shore_rows(driver)))
        errors_seen += console_errors(driver)
        if args.screenshot:
            driver.save_screenshot(args.screenshot)

        # Without an outbox there is no backlog to grow or drain: those checks
        # fail at once instead of waiting out their bounds.
        has_outbox = driver.find_element(By.ID, "outbox-note").text != "no outbox"
        before = shore_rows(driver)
        subprocess.run(["bash", "-c", args.broker_down], check=True)
        down_at = time.monotonic()

        failing = wait_for(lambda: [n for n, (f, _) in shore_rows(driver).items() if f], 5)
        print(f"browser: failing after {time.monotonic() - down_at:.1f} s: {failing}", flush=True)
        check("a shore destination turns failing within 5 s of the broker going away",
              bool(failing), str(shore_rows(driver)))

        def backlog_grew():
            now = shore_rows(driver)
            return [n for n, (_, b) in now.items()
                    if b is not None and b > (before.get(n, (False, 0))[1] or 0)]
        grew = has_outbox and wait_for(backlog_grew, max(0.5, 5 - (time.monotonic() - down_at)))
        check("its backlog grows within 5 s", bool(grew),
              f"outbox: {driver.find_element(By.ID, 'outbox-note').text or 'present'}; {shore_rows(driver)}")

        subprocess.run(["bash", "-c", args.broker_up], check=True)
        up_at = time.monotonic()
        recovered = wait_for(
            lambda: shore_rows(driver) and not any(f for f, _ in shore_rows(driver).values()), 90)
        print(f"browser: recovered {time.monotonic() - up_at:.1f} s after the broker was back",
              flush=True)
        check("every shore destination recovers when the broker is back", bool(recovered),
              str(shore_rows(driver)))
        drained = has_outbox and wait_for(
            lambda: all(b in (None, 0) for _, b in shore_rows(driver).values()) and any(
                b is not None for _, b in shore_rows(driver).values()), 60)
        check("the backlog drains when the broker is back", bool(drained), str(shore_rows(driver)))

        errors_seen += console_errors(driver)
        check("no errors in the browser's console", not errors_seen,
              "; ".join(e.get("message", "") for e in errors_seen))
    except WebDriverException as e:
        check("the browser runs the page", False, str(e).splitlines()[0])
    finally:
        driver.quit()
    print(f"browser: {len(failures)} check(s) failed" if failures else "browser: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
