"use strict";
// The setup page on a machine where the gateway runs as a systemd service.
// It runs inside the throwaway systemd root of the end-to-end test
// BrowserService.*, which installs the service there first and sets
// CV_SYSTEMD_ROOT; anywhere else it is skipped, since it stops the service.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const { launchBrowser, scope, openPage, visible, expectText, waitVisible, look } = require("./harness");

const inRoot = process.env.CV_SYSTEMD_ROOT === "1";

test("the simple card shows the installed service's state and log", { skip: !inRoot && "needs the systemd root of " +
  "BrowserService.*" }, async (t) => {
  const s = scope(t);
  const browser = await launchBrowser();
  s.defer(() => browser.close());
  const run = await s.setup();
  const context = await s.context(browser);
  const page = await openPage(context, run);

  await waitVisible(page, "viewService");
  await expectText(page, "#serviceTitle", "Connected");
  assert.equal(await page.locator("#serviceIcon").getAttribute("class"), "icon good");
  assert.equal(await visible(page, "serviceLine"), false);
  assert.equal(await visible(page, "showAdvanced"), false, "a connected service offers no advanced setup");
  await look(page, "service");

  await page.locator("#toggleLog").click();
  await waitVisible(page, "serviceLogBox");
  assert.equal(await page.locator("#toggleLog").textContent(), "Hide log");
  assert.equal(await page.locator("#toggleLog").getAttribute("aria-expanded"), "true");
  await expectText(page, "#serviceLog", /Running as the systemd service "corvellan-gateway"/);
  await look(page, "service-log");
  await page.locator("#toggleLog").click();
  assert.equal(await visible(page, "serviceLogBox"), false);
  assert.equal(await page.locator("#toggleLog").textContent(), "Show log");

  // A new code replaces the service view; the form shows the service's
  // configuration, without its key.
  await page.locator("#newCode").click();
  await waitVisible(page, "viewForm");
  assert.equal(await page.evaluate(() => document.activeElement.id), "code");
  await page.locator("#showAdvanced").click();
  await waitVisible(page, "advanced");
  assert.equal(await page.locator("#tunnelId").inputValue(), "site-a");
  await expectText(page, "#apiKeyHint", "The key of the installed gateway is not shown. Enter it again to save.");

  // The stopped service: a reload shows its state again.
  execFileSync("systemctl", ["stop", "corvellan-gateway.service"]);
  await page.reload();
  await waitVisible(page, "viewService");
  await expectText(page, "#serviceTitle", "Not connected");
  await expectText(page, "#serviceLine", "The gateway service is not running.");
  assert.equal(await visible(page, "serviceLine"), true);
  assert.equal(await page.locator("#serviceIcon").getAttribute("class"), "icon");
  assert.equal(await visible(page, "showAdvanced"), true);
});
