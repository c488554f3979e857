#include "i18n/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

struct KeySpec {
  std::string_view key;
  std::vector<std::string_view> placeholders;  // in the order they stand in both texts
};

// The contract: every key the program may look up, with its placeholders.
const KeySpec kKeys[] = {
    // common
    {"common.databaseTooNew", {"found", "supported"}},
    {"common.outbound.connectRefused", {"address", "reason"}},
    {"common.outbound.internal", {}},
    {"common.outbound.thisMachine", {}},
    {"common.outbound.unreadable", {}},
    {"common.outbound.unresolved", {}},
    {"common.required.apiKey", {}},
    {"common.required.baseUrl", {}},
    {"common.required.model", {}},
    {"common.required.providerName", {}},
    // settings
    {"settings.connection.success", {}},
    {"settings.data.databaseDescription", {}},
    {"settings.data.databaseLabel", {}},
    {"settings.data.knowledgeDescription", {}},
    {"settings.data.knowledgeLabel", {}},
    {"settings.data.locationMissing", {}},
    {"settings.data.skillsDescription", {}},
    {"settings.data.skillsLabel", {}},
    {"settings.provider.deleteMissing", {}},
    {"settings.provider.deleteNeedOne", {}},
    {"settings.provider.updateMissing", {}},
    // agents
    {"agents.configureMissing", {}},
    {"agents.deleteMissing", {}},
    {"agents.deleteNeedOne", {}},
    {"agents.invalidKnowledgeBase", {}},
    {"agents.invalidProvider", {}},
    {"agents.nameRequired", {}},
    {"agents.updateMissing", {}},
    // agentPrompt
    {"agentPrompt.apiKeyRequired", {}},
    {"agentPrompt.emptyResponse", {}},
    {"agentPrompt.modelRequired", {}},
    // chat
    {"chat.apiKeyLost", {"provider"}},
    {"chat.attachmentMissing", {}},
    {"chat.cancelled", {}},
    {"chat.channelLocal", {}},
    {"chat.channelToolsWithheld", {}},
    {"chat.done", {}},
    {"chat.emptyMessage", {}},
    {"chat.emptyModelReply", {}},
    {"chat.errorLabel", {}},
    {"chat.fileContent", {}},
    {"chat.fileNoText", {}},
    {"chat.fileParseStatus", {}},
    {"chat.fileSize", {}},
    {"chat.invalidUtf8", {}},
    {"chat.modelCallFailed", {}},
    {"chat.modelConfigIncomplete", {}},
    {"chat.noChoices", {}},
    {"chat.placeholderReply", {}},
    {"chat.preparing", {}},
    {"chat.preparingDetail", {}},
    {"chat.provider.badAddress", {"address"}},
    {"chat.provider.brokeOff", {"address"}},
    {"chat.provider.noAnswer", {"address"}},
    {"chat.provider.timedOut", {"address", "seconds"}},
    {"chat.provider.tls", {"address"}},
    {"chat.provider.untrustedIssuer", {"address"}},
    {"chat.provider.unreachable", {"address"}},
    {"chat.provider.unresolved", {"address"}},
    {"chat.providerSilent", {"seconds"}},
    {"chat.readSkillsFailed", {}},
    {"chat.regenerateMissing", {}},
    {"chat.replyCutByEnd", {}},
    {"chat.replyIncomplete", {}},
    {"chat.replyIncompleteDetail", {}},
    {"chat.replyTooLong", {"size"}},
    {"chat.requestingModel", {}},
    {"chat.routeMcpToolMissing", {}},
    {"chat.routeNoMatch", {"count"}},
    {"chat.sessionGone", {}},
    {"chat.stillStarting", {}},
    {"chat.streamLineTooLong", {"size"}},
    {"chat.streamTooLong", {"size"}},
    {"chat.tooManyFiles", {}},
    {"chat.unknown", {}},
    {"chat.uploadedFile", {}},
    {"chat.youSaid", {}},
    // sessions
    {"sessions.attachmentTooLarge", {}},
    {"sessions.channelFileMissing", {}},
    {"sessions.chooseAgent", {}},
    {"sessions.contentTooLong", {}},
    {"sessions.deleteMissing", {}},
    {"sessions.draftTooLong", {"limit"}},
    {"sessions.fileOnly", {}},
    {"sessions.fileOpsDisabled", {}},
    {"sessions.fileSaveMissing", {}},
    {"sessions.fileTooLarge", {"path"}},
    {"sessions.invalidAgent", {}},
    {"sessions.invalidSaveFolder", {}},
    {"sessions.newTitle", {}},
    {"sessions.notFound", {}},
    {"sessions.parseFailed", {}},
    {"sessions.renameMissing", {}},
    {"sessions.responding", {}},
    {"sessions.selectFirst", {}},
    {"sessions.sentAttachmentLocked", {}},
    {"sessions.titleRequired", {}},
    {"sessions.tooManyFiles", {}},
    {"sessions.toolCallLimit", {"round", "turn"}},
    {"sessions.toolCalling", {"skill"}},
    {"sessions.toolCallsRefused", {"count"}},
    {"sessions.toolDecision", {}},
    {"sessions.toolDone", {"skill"}},
    {"sessions.toolFailed", {"skill"}},
    {"sessions.toolLimit", {}},
    {"sessions.toolLimitReply", {}},
    {"sessions.toolMissing", {"skill"}},
    {"sessions.updateMissing", {}},
    {"sessions.workspaceDataFolder", {"path"}},
    {"sessions.workspaceIsRoot", {}},
    {"sessions.workspaceMissing", {}},
    {"sessions.workspaceNotDir", {}},
    {"sessions.workspaceNotExists", {}},
    // context
    {"context.compress.completed", {"count", "chars"}},
    {"context.compress.emptySummary", {}},
    {"context.compress.modelRequired", {}},
    {"context.compress.noCandidates", {}},
    {"context.compress.noMessages", {}},
    {"context.compress.notNeeded", {}},
    {"context.plan.afterReply", {}},
    {"context.plan.beforeReply", {}},
    {"context.plan.detail", {"reason", "count", "chars"}},
    {"context.plan.messageCount", {}},
    {"context.role.assistant", {}},
    {"context.role.user", {}},
    {"context.status.afterReply", {"percent"}},
    {"context.status.beforeReply", {"percent"}},
    {"context.status.messageCount", {"count"}},
    {"context.status.notEnoughMessages", {"current", "minimum"}},
    {"context.status.notEnoughPending", {"current", "minimum"}},
    {"context.status.safe", {}},
    {"context.status.warning", {"percent"}},
    {"context.summary.none", {}},
    // the window
    {"shell.loadPageAgain", {}},
    {"shell.pageStopped", {}},
    // skills
    {"skills.builtinDeleteDenied", {}},
    {"skills.deleteMissing", {}},
    {"skills.diskFilledByRun", {}},
    {"skills.diskFullAlready", {}},
    {"skills.diskReserveUsed", {}},
    {"skills.empty", {}},
    {"skills.extensionRequired", {"extensions"}},
    {"skills.fallbackFixedFolders", {"folders"}},
    {"skills.flagsRefused", {}},
    {"skills.invalidTargetPath", {}},
    {"skills.keptNamesFixFolders", {"folders"}},
    {"skills.keptPath", {"path"}},
    {"skills.missingArg", {"key"}},
    {"skills.outputDirNotDir", {}},
    {"skills.outputDirParentMissing", {}},
    {"skills.outputDirRelative", {"root"}},
    {"skills.outputDirRequired", {}},
    {"skills.parentMissing", {}},
    {"skills.pathLinkLeadsOut", {"path"}},
    {"skills.pathOutsideWorkspace", {"root"}},
    {"skills.pathRequired", {}},
    {"skills.readOnlyInRuns", {"paths"}},
    {"skills.relativeReadOnly", {"root"}},
    {"skills.relativeWriteOnly", {"root"}},
    {"skills.targetExists", {}},
    {"skills.targetIsDir", {}},
    {"skills.updateMissing", {}},
    {"skills.workspaceHoldsLoaded", {"workspace", "path", "path"}},
    {"skills.workspaceLinked", {"path"}},
    {"skills.workspaceMissing", {}},
    {"skills.workspaceNotDir", {}},
    {"skills.workspaceNotFound", {}},
    {"skills.workspaceUnsearched", {"workspace", "path"}},
    {"skills.browser.action", {}},
    {"skills.browser.currentUrl", {}},
    {"skills.browser.failed", {}},
    {"skills.browser.invalidResult", {}},
    {"skills.browser.invalidUrl", {}},
    {"skills.browser.nodeMissing", {"root"}},
    {"skills.browser.openRefused", {"url", "address", "reason"}},
    {"skills.browser.pageText", {}},
    {"skills.browser.rawOutput", {}},
    {"skills.browser.screenshotExists", {}},
    {"skills.browser.screenshotSaved", {"path"}},
    {"skills.browser.selectorRequired", {"action"}},
    {"skills.browser.textRequired", {}},
    {"skills.browser.title", {}},
    {"skills.browser.urlScheme", {}},
    {"skills.calculator.divideByZero", {}},
    {"skills.calculator.expectedNumber", {}},
    {"skills.calculator.expressionRequired", {}},
    {"skills.calculator.invalidChars", {}},
    {"skills.calculator.invalidNumber", {}},
    {"skills.calculator.missingParen", {}},
    {"skills.calculator.tooDeep", {}},
    {"skills.confinementUnavailable", {}},
    {"skills.networkWithheld", {}},
    {"skills.networkNotThroughProxy", {}},
    {"skills.programWithheld", {"programs"}},
    {"skills.proxyRefused", {"refusals"}},
    {"skills.runCapKernel", {"count"}},
    {"skills.runCapMemory", {"count"}},
    {"skills.runCapProcesses", {"count"}},
    {"skills.runCapTasks", {"count"}},
    {"skills.runLimitAddressSpace", {"count"}},
    {"skills.runLimitCpu", {"count"}},
    {"skills.runLimitData", {"count"}},
    {"skills.runLimitFileSize", {"count"}},
    {"skills.runLimitTasks", {"count"}},
    {"skills.sandboxGpgAgent", {}},
    {"skills.sandboxLeakCheck", {}},
    {"skills.sandboxProc", {}},
    {"skills.sandboxRename", {"count"}},
    {"skills.sandboxSockets", {}},
    {"skills.sandboxTerminal", {}},
    {"skills.sandboxTmp", {}},
    {"skills.sandboxTruncate", {"count"}},
    {"skills.datetime.human", {"time", "timestamp"}},
    {"skills.fs.dirCreated", {"path"}},
    {"skills.fs.dirExists", {"path"}},
    {"skills.fs.directory", {}},
    {"skills.fs.fileContent", {"path", "bytes"}},
    {"skills.fs.kindDir", {}},
    {"skills.fs.kindFile", {}},
    {"skills.fs.kindOther", {}},
    {"skills.fs.listTruncated", {"count"}},
    {"skills.fs.notDir", {}},
    {"skills.fs.notFile", {}},
    {"skills.fs.path", {}},
    {"skills.fs.pathExistsNotDir", {}},
    {"skills.fs.readTooLarge", {"kb"}},
    {"skills.fs.readUnsupported", {}},
    {"skills.fs.readonly", {}},
    {"skills.fs.size", {}},
    {"skills.fs.type", {}},
    {"skills.fs.utf8Only", {}},
    {"skills.fs.verifyFailed", {}},
    {"skills.fs.verifyNotFile", {}},
    {"skills.fs.writeTooLarge", {"kb"}},
    {"skills.fs.writeUnsupported", {}},
    {"skills.fs.written", {"path", "bytes"}},
    {"skills.install.alreadyInstalled", {"name"}},
    {"skills.install.chooseFolder", {}},
    {"skills.install.deleteOutsideDenied", {}},
    {"skills.install.downloadFailed", {}},
    {"skills.install.installFailed", {"source"}},
    {"skills.install.manifestParentFailed", {}},
    {"skills.install.multipleManifests", {}},
    {"skills.install.noManifestDir", {}},
    {"skills.install.noManifestSelected", {}},
    {"skills.install.noManifestZip", {}},
    {"skills.install.readDirFailed", {}},
    {"skills.install.unsafeZipPath", {"path"}},
    {"skills.install.urlScheme", {}},
    {"skills.install.zipTooLarge", {}},
    {"skills.knowledge.noMatches", {"query"}},
    {"skills.knowledge.page", {"page"}},
    {"skills.knowledge.queryRequired", {}},
    {"skills.knowledge.source", {}},
    {"skills.localProject.gitHoldsDataFolder", {"path"}},
    {"skills.localProject.gitUnconfined", {}},
    {"skills.localProject.gitWithheld", {"program"}},
    {"skills.madeRepositoriesSettled", {"paths"}},
    {"skills.madeRepositoriesUnsearched", {"path"}},
    {"skills.manifest.descriptionMissing", {"name"}},
    {"skills.manifest.entryMissing", {"name", "path"}},
    {"skills.manifest.entryRelative", {"name"}},
    {"skills.manifest.frontmatterDescriptionMissing", {}},
    {"skills.manifest.frontmatterNameMissing", {}},
    {"skills.manifest.handlerUnsupported", {"name"}},
    {"skills.manifest.identifierInvalid", {"field"}},
    {"skills.manifest.parametersSchemaInvalid", {"name"}},
    {"skills.manifest.permissionInvalid", {"name"}},
    {"skills.manifest.runtimeUnsupported", {"name"}},
    {"skills.presentation.invalidScriptResult", {}},
    {"skills.presentation.libreOfficeMissing", {}},
    {"skills.presentation.markdownRequired", {}},
    {"skills.presentation.noScriptResult", {}},
    {"skills.presentation.pptxScriptMissing", {"path"}},
    {"skills.presentation.pptxSlidesEmpty", {}},
    {"skills.presentation.pptxSlidesRequired", {}},
    {"skills.presentation.previewExported", {"path"}},
    {"skills.presentation.previewFormat", {}},
    {"skills.presentation.previewMissing", {"path"}},
    {"skills.presentation.previewUnconfined", {}},
    {"skills.presentation.replacementsEmpty", {}},
    {"skills.presentation.replacementsRequired", {}},
    {"skills.presentation.scriptFailed", {}},
    {"skills.presentation.scriptSuccess", {}},
    {"skills.presentation.slidevSlidesEmpty", {}},
    {"skills.presentation.slidevSlidesRequired", {}},
    {"skills.presentation.templateScriptMissing", {"path"}},
    {"skills.shell.argsArray", {}},
    {"skills.shell.command", {}},
    {"skills.shell.commandSyntax", {}},
    {"skills.shell.curlGlob", {"argument"}},
    {"skills.shell.curlInternalAddress", {"host", "address"}},
    {"skills.shell.curlOutputRelative", {}},
    {"skills.shell.curlOutputRequired", {"argument"}},
    {"skills.shell.curlUncheckedHost", {"address"}},
    {"skills.shell.curlUnresolved", {"host", "reason"}},
    {"skills.shell.cwd", {}},
    {"skills.shell.cwdDir", {}},
    {"skills.shell.exitCode", {}},
    {"skills.shell.notAllowed", {"command", "allowed"}},
    {"skills.shell.timeout", {"seconds"}},
    {"skills.weather.confidenceHigh", {"diff"}},
    {"skills.weather.confidenceLow", {"diff"}},
    {"skills.weather.confidenceMedium", {"diff"}},
    {"skills.weather.confidenceOpenMeteoOnly", {}},
    {"skills.weather.confidenceWttrUnparsed", {}},
    {"skills.weather.forecastUnavailable", {"error"}},
    {"skills.weather.geocodeParseFailed", {}},
    {"skills.weather.geocodeTemporarilyUnavailable", {}},
    {"skills.weather.geocodeUnavailable", {}},
    {"skills.weather.latitudeMissing", {}},
    {"skills.weather.locationRequired", {}},
    {"skills.weather.longitudeMissing", {}},
    {"skills.weather.missingCurrent", {}},
    {"skills.weather.missingTemperature", {}},
    {"skills.weather.parseFailed", {"error"}},
    {"skills.weather.placeNotFound", {}},
    {"skills.weather.unavailableCurrent", {}},
    {"skills.weather.unavailableForecast", {"error"}},
    {"skills.weather.unavailableGeocode", {"error"}},
    {"skills.weather.unavailableParse", {"error"}},
    {"skills.weather.unavailableTemperature", {}},
    {"skills.weather.wttrEmpty", {}},
    {"skills.weather.wttrUnavailable", {}},
    // knowledge
    {"knowledge.archiveSourceFailed", {}},
    {"knowledge.baseDeleteMissing", {}},
    {"knowledge.baseNameRequired", {}},
    {"knowledge.chooseFile", {}},
    {"knowledge.chunkDeleteMissing", {}},
    {"knowledge.chunkRequired", {}},
    {"knowledge.chunkUpdateMissing", {}},
    {"knowledge.defaultDeleteDenied", {}},
    {"knowledge.documentDeleteMissing", {}},
    {"knowledge.filePickerFailed", {}},
    {"knowledge.fileTooLarge", {"path", "limit"}},
    {"knowledge.importTaskFailed", {}},
    {"knowledge.itemRequired", {}},
    {"knowledge.noSearchableText", {}},
    {"knowledge.selectedPathUnreadable", {}},
    {"knowledge.untitledDocument", {}},
    {"knowledge.webCrawlCancelled", {}},
    {"knowledge.webCrawlPageTooLarge", {"size"}},
    {"knowledge.webCrawlRedirectHostRefused", {"host"}},
    {"knowledge.webCrawlRedirectRefused", {}},
    {"knowledge.webCrawlTooManyRedirects", {}},
    {"knowledge.export.baseMissing", {}},
    {"knowledge.export.copySourceFailed", {}},
    {"knowledge.export.documentIdRequired", {}},
    {"knowledge.export.documentMissing", {}},
    {"knowledge.export.empty", {}},
    {"knowledge.export.externalSkipped", {"file"}},
    {"knowledge.export.formatRequired", {}},
    {"knowledge.export.selectionRequired", {}},
    {"knowledge.export.sourceDirMissing", {}},
    {"knowledge.export.sourceMissing", {"file"}},
    {"knowledge.export.uniqueDirFailed", {}},
    // fileExtract
    {"fileExtract.oleUnsupported", {}},
    {"fileExtract.openxmlInvalid", {"extension", "error"}},
    {"fileExtract.openxmlNoText", {"extension"}},
    {"fileExtract.pdfNoSearchableText", {}},
    {"fileExtract.pdfNoTextBuiltin", {}},
    {"fileExtract.pdfReaderOutOfMemory", {"megabytes"}},
    {"fileExtract.pdfReaderTimedOut", {"seconds"}},
    {"fileExtract.pdftotextExited", {"status"}},
    {"fileExtract.pdftotextFailed", {"cause"}},
    {"fileExtract.pdftotextTimedOut", {"seconds"}},
    {"fileExtract.readFailed", {}},
    {"fileExtract.readRtfFailed", {}},
    {"fileExtract.readTextFailed", {}},
    {"fileExtract.unsupportedExtension", {"extension"}},
    {"fileExtract.zipUnsupported", {}},
    // mcp
    {"mcp.changedWhileListing", {"name"}},
    {"mcp.deletedWhileListing", {"name"}},
    {"mcp.programNotFoundAt", {"program"}},
    {"mcp.programNotOnPath", {"program"}},
    {"mcp.runnerStartedIn", {"folder", "launch"}},
    {"mcp.scriptNotFound", {"path"}},
    // channels
    {"channels.agentRequired", {}},
    {"channels.busy", {}},
    {"channels.createFileDirFailed", {}},
    {"channels.deleteMissing", {}},
    {"channels.downloadFailed", {}},
    {"channels.downloadOrDecryptFailed", {}},
    {"channels.duplicateReason", {}},
    {"channels.duplicateReply", {}},
    {"channels.emptyMessage", {}},
    {"channels.emptyReply", {}},
    {"channels.enableBeforeTest", {}},
    {"channels.externalConversationRequired", {}},
    {"channels.feishuConnectionOk", {}},
    {"channels.fileReadFailed", {}},
    {"channels.fileTooLarge", {"limit"}},
    {"channels.fileTooLong", {}},
    {"channels.invalidConfigJson", {}},
    {"channels.invalidDefaultAgent", {}},
    {"channels.invalidFileUrl", {}},
    {"channels.jsonObjectRequired", {}},
    {"channels.messageUpdateMissing", {}},
    {"channels.nameRequired", {}},
    {"channels.noDownloadUrl", {}},
    {"channels.qqSelfCheckUnsupported", {}},
    {"channels.replyNotResent", {}},
    {"channels.replyNotSent", {"tries", "error"}},
    {"channels.replyPending", {"try", "tries", "seconds", "error"}},
    {"channels.replyTimedOut", {"minutes"}},
    {"channels.rulesInvalid", {}},
    {"channels.salesmartlyConnectionOk", {}},
    {"channels.saveFileFailed", {}},
    {"channels.secretMissing", {}},
    {"channels.sentFile", {}},
    {"channels.testFailed", {}},
    {"channels.turnAbandoned", {}},
    {"channels.unsupportedType", {}},
    {"channels.untitledFile", {}},
    {"channels.updateMissing", {}},
    {"channels.wechatWorkConnectionOk", {}},
    {"channels.rule.conversationNotAllowed", {}},
    {"channels.rule.cooldown", {"seconds"}},
    {"channels.rule.emptyAfterPrefix", {}},
    {"channels.rule.mentionRequired", {}},
    {"channels.rule.prefixMissing", {"prefix"}},
    {"channels.rule.privateOnly", {}},
    {"channels.rule.rateLimited", {"limit"}},
    {"channels.rule.tooLong", {"limit"}},
    {"channels.rule.userNotAllowed", {}},
    // tasks
    {"tasks.agentRequired", {}},
    {"tasks.deleteMissing", {}},
    {"tasks.generationFailed", {}},
    {"tasks.interrupted", {}},
    {"tasks.invalidAgent", {}},
    {"tasks.invalidJson", {}},
    {"tasks.invalidTime", {}},
    {"tasks.jsonObjectRequired", {}},
    {"tasks.nameRequired", {}},
    {"tasks.notFound", {}},
    {"tasks.promptRequired", {}},
    {"tasks.running", {}},
    {"tasks.titlePrefix", {}},
    {"tasks.unsupportedTrigger", {}},
    {"tasks.unsupportedType", {}},
    {"tasks.updateMissing", {}},
    // stats
    {"stats.deletedAgent", {}},
    {"stats.endBeforeStart", {}},
    {"stats.invalidDate", {}},
    {"stats.invalidDateFormat", {}},
    {"stats.localDateFailed", {}},
};

std::vector<std::string> placeholders_of(std::string_view text) {
  std::vector<std::string> names;
  size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string_view::npos) {
    size_t close = text.find('}', pos);
    if (close == std::string_view::npos) break;
    names.emplace_back(text.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
  return names;
}

TEST(Catalogue, HoldsExactlyTheListedKeys) {
  std::vector<std::string_view> expected;
  for (const KeySpec& spec : kKeys) expected.push_back(spec.key);
  std::ranges::sort(expected);
  std::vector<std::string_view> actual;
  for (const i18n::CatalogueEntry& entry : i18n::catalogue_entries()) actual.push_back(entry.key);

  std::vector<std::string_view> missing, extra;
  std::ranges::set_difference(expected, actual, std::back_inserter(missing));
  std::ranges::set_difference(actual, expected, std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "missing: " << testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "not in the list: " << testing::PrintToString(extra);
  EXPECT_EQ(actual, expected);
}

TEST(Catalogue, EveryKeyHasBothTextsWithTheSamePlaceholdersInOrder) {
  for (const KeySpec& spec : kKeys) {
    SCOPED_TRACE(std::string(spec.key));
    std::vector<std::string> expected(spec.placeholders.begin(), spec.placeholders.end());
    for (bool is_zh : {true, false}) {
      std::string_view text = i18n::lookup(is_zh, spec.key);
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text::trim_view(text), text) << "white space at an end";
      EXPECT_TRUE(text::is_valid_utf8(text));
      EXPECT_EQ(placeholders_of(text), expected) << (is_zh ? "zh: " : "en: ") << text;
    }
  }
}

TEST(Catalogue, LookupMatchesKeysByteForByte) {
  EXPECT_EQ(i18n::lookup(true, "chat.done"), "已完成");
  EXPECT_EQ(i18n::lookup(false, "chat.done"), "Done");
  for (std::string_view key : {"channels.untitled", "Chat.done", " chat.done", "chat.done ", "chat", ""}) {
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(i18n::lookup(true, key), "");
    EXPECT_EQ(i18n::lookup(false, key), "");
  }
}

TEST(Catalogue, LookupBorrowsTheConstantText) {
  auto entries = i18n::catalogue_entries();
  auto it = std::ranges::find(entries, std::string_view("tasks.running"), &i18n::CatalogueEntry::key);
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(i18n::lookup(true, "tasks.running").data(), it->zh.data());
  EXPECT_EQ(i18n::lookup(false, "tasks.running").data(), it->en.data());
}

// Texts whose form is easy to get wrong: line feeds, straight quotes, a
// leading comma, a lower-case start, and texts shared by two keys.
TEST(Catalogue, TextsKeepTheirExactForm) {
  struct Case {
    std::string_view key;
    bool is_zh;
    std::string_view text;
  };
  const Case cases[] = {
      {"skills.fs.fileContent", false, "File: {path}\nSize: {bytes} bytes"},
      {"skills.fs.fileContent", true, "文件：{path}\n大小：{bytes} bytes"},
      {"skills.knowledge.page", false, ", page: {page}"},
      {"skills.knowledge.page", true, "，页码：{page}"},
      {"skills.knowledge.noMatches", false,
       "No content matching \"{query}\" was found in the knowledge bases available to this agent."},
      {"channels.rule.prefixMissing", true, "消息未使用触发前缀「{prefix}」，已忽略。"},
      {"skills.weather.parseFailed", false, "weather response parsing failed ({error})."},
      {"skills.fs.directory", true, "目录"},
      {"skills.fs.kindDir", true, "目录"},
      {"sessions.tooManyFiles", false, "A single message can upload at most 5 files."},
      {"chat.tooManyFiles", false, "A single message can upload at most 5 files."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(i18n::lookup(c.is_zh, c.key), c.text);
  }
  std::string_view node_missing = i18n::lookup(false, "skills.browser.nodeMissing");
  EXPECT_EQ(std::ranges::count(node_missing, '\n'), 4);
  EXPECT_TRUE(text::starts_with(node_missing, "Browser automation requires Node.js on this machine.\nHow to fix:\n"));
}

TEST(Catalogue, FormattingFillsOnePlaceholder) {
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {"int, English", i18n::format_with_int(false, "channels.rule.cooldown", "seconds", 30),
       "External conversation is still within the 30-second cooldown."},
      {"int, Chinese", i18n::format_with_int(true, "channels.fileTooLarge", "limit", 20), "文件超过 20 MB，已跳过解析。"},
      {"negative int", i18n::format_with_int(false, "context.status.afterReply", "percent", -1),
       "Context usage is above -1%; it will be compressed after this reply."},
      {"smallest int", i18n::format_with_int(false, "skills.shell.timeout", "seconds", std::numeric_limits<int64_t>::min()),
       "Command timed out (-9223372036854775808 seconds)."},
      {"empty value removes the placeholder", i18n::format_with_text(false, "skills.missingArg", "key", ""),
       "Missing argument: "},
      {"absent placeholder leaves the text", i18n::format_with_text(false, "chat.done", "path", "x"), "Done"},
      {"missing key", i18n::format_with_text(false, "chat.nothing", "path", "x"), ""},
      {"missing key with an int", i18n::format_with_int(true, "chat.nothing", "count", 3), ""},
      {"display of text equals text", i18n::format_with_display(false, "sessions.toolDone", "skill", "calculator"),
       i18n::format_with_text(false, "sessions.toolDone", "skill", "calculator")},
      {"display of an unsigned", i18n::format_with_display(false, "skills.fs.readTooLarge", "kb", uint64_t{512}),
       "File exceeds the read limit. Maximum: 512 KB."},
      {"display of a float has no padding", i18n::format_with_display(true, "skills.weather.confidenceHigh", "diff", 3.2),
       "双源温度差约 3.2°C，基本一致，置信度较高。"},
      {"display of a path is its display text",
       i18n::format_with_display(false, "skills.fs.dirCreated", "path", std::filesystem::path("/tmp/a\xff")),
       "Created directory: /tmp/a\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(Catalogue, FurtherPlaceholdersAreFilledStepByStep) {
  std::string text = i18n::format_with_text(false, "skills.shell.notAllowed", "command", "rm");
  text = i18n::replace_placeholder(text, "{allowed}", "ls, cat");
  EXPECT_EQ(text, "Command is not allowlisted: rm. Allowed: ls, cat");

  // A replacement is inserted verbatim; only a later step fills braces in it.
  std::string step = i18n::format_with_text(false, "context.status.notEnoughPending", "current", "{minimum}");
  EXPECT_EQ(step, "Not enough older messages are pending compression (current {minimum}, minimum {minimum}).");
  EXPECT_EQ(i18n::replace_placeholder(step, "{minimum}", "6"),
            "Not enough older messages are pending compression (current 6, minimum 6).");
}

TEST(Catalogue, ReplacePlaceholderScansLeftToRightWithoutOverlap) {
  EXPECT_EQ(i18n::replace_placeholder("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(i18n::replace_placeholder("aaa", "aa", "b"), "ba");
  EXPECT_EQ(i18n::replace_placeholder("no match", "{x}", "y"), "no match");
  EXPECT_EQ(i18n::replace_placeholder("{x}", "", "y"), "{x}");
}

}  // namespace
