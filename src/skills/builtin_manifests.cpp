// The fifteen built-in skill manifests, compiled in as JSON texts. The texts
// themselves (not parsed values) are hashed for the start-up gate, so any
// edit here causes one rewrite of the built-in rows at the next start.
#include "skills/builtin_manifests.h"

#include <array>

namespace skills {

namespace {

// Supplies the manifest table that the start-up sync writes to the skills rows. Each constant is
// one JSON object with the six keys parse_builtin_manifest requires, and kManifests fixes the
// order in which builtin_manifests hands them out. sync_builtin_skills hashes the raw texts, down
// to the newline before the closing delimiter, and only on a changed gate parses and writes each
// one. The refresh by name carries a new description, schema or permission level into existing
// rows but leaves id and enabled alone. A malformed text still compiles; it ends the sync at its
// place in the table and leaves the gate unchanged.
constexpr std::string_view kCalculator = R"json({
  "id": "skill_calculator",
  "name": "calculator",
  "description": "执行确定性计算",
  "enabled": true,
  "permissionLevel": "safe",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "expression": {
        "type": "string",
        "description": "要计算的数学表达式，支持 + - * / 和括号"
      }
    },
    "required": [
      "expression"
    ],
    "additionalProperties": false
  }
}
)json";

// There is no "required" list, so an empty object {} satisfies this schema. "format" is a plain
// string without an enum: the three forms named in its description are hints to the model, and the
// schema accepts other strings too. An unlisted key such as "timezone" is ruled out by
// additionalProperties.
constexpr std::string_view kDatetime = R"json({
  "id": "skill_datetime",
  "name": "datetime",
  "description": "读取当前日期和时间",
  "enabled": true,
  "permissionLevel": "safe",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "format": {
        "type": "string",
        "description": "可选。返回格式说明，例如 iso、timestamp 或 human"
      }
    },
    "additionalProperties": false
  }
}
)json";

// One schema serves all three actions, so "path" is required for "list" as well:
// {"action":"list","path":"."} fits, {"action":"list"} does not. A new action has to be added to
// the enum here, or a call that follows the schema cannot name it.
constexpr std::string_view kFilesystemRead = R"json({
  "id": "skill_filesystem_read",
  "name": "filesystem_read",
  "description": "在授权工作目录内读取文件、列出目录和查看文件信息",
  "enabled": true,
  "permissionLevel": "workspace_write",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "action": {
        "type": "string",
        "enum": [
          "list",
          "read",
          "stat"
        ],
        "description": "要执行的只读文件操作"
      },
      "path": {
        "type": "string",
        "description": "文件或目录路径。相对路径会基于授权工作目录解析"
      }
    },
    "required": [
      "action",
      "path"
    ],
    "additionalProperties": false
  }
}
)json";

// "content" stays out of "required" because "mkdir" has no use for it. The schema therefore cannot
// tell a "write" without content from a complete one: {"action":"write","path":"a.txt"} fits it,
// and only the description ties the text to "write".
constexpr std::string_view kFilesystemWrite = R"json({
  "id": "skill_filesystem_write",
  "name": "filesystem_write",
  "description": "在授权工作目录内写入文本文件和创建目录",
  "enabled": true,
  "permissionLevel": "workspace_write",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "action": {
        "type": "string",
        "enum": [
          "write",
          "mkdir"
        ],
        "description": "要执行的写入操作"
      },
      "path": {
        "type": "string",
        "description": "目标文件或目录路径。相对路径会基于授权工作目录解析"
      },
      "content": {
        "type": "string",
        "description": "写入文件的文本内容，仅 write 使用"
      },
      "overwrite": {
        "type": "boolean",
        "description": "是否允许覆盖已有文件，默认 false"
      }
    },
    "required": [
      "action",
      "path"
    ],
    "additionalProperties": false
  }
}
)json";

// The range 1 to 6 for "limit" stands only in the description; there is no "minimum" or "maximum"
// beside it. {"query":"x","limit":50} thus still fits the schema, so the bound is advice to the
// model and not a check.
constexpr std::string_view kKnowledgeSearch = R"json({
  "id": "skill_knowledge_search",
  "name": "knowledge_search",
  "description": "检索本地知识库片段",
  "enabled": true,
  "permissionLevel": "safe",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "query": {
        "type": "string",
        "description": "要在本地知识库中搜索的关键词或问题"
      },
      "limit": {
        "type": "integer",
        "description": "最多返回多少条结果，1 到 6"
      }
    },
    "required": [
      "query"
    ],
    "additionalProperties": false
  }
}
)json";

// The default for "language" is prose, not a JSON Schema "default", so leaving it out means the
// key is simply absent from the arguments. The description also names the units and both sources,
// so a change to either has to be repeated in this text.
constexpr std::string_view kWeather = R"json({
  "id": "skill_weather",
  "name": "weather",
  "description": "查询当前天气，强制使用公制单位，并用 wttr.in 与 Open-Meteo 双源校验",
  "enabled": true,
  "permissionLevel": "network",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "location": {
        "type": "string",
        "description": "城市、地区或地点名称，例如 金华、杭州、Jinhua"
      },
      "language": {
        "type": "string",
        "description": "可选。返回语言，默认 zh"
      }
    },
    "required": [
      "location"
    ],
    "additionalProperties": false
  }
}
)json";

// "maxTextChars" also exists in kBrowserAutomation with other numbers: here the default is 12000
// and the range 1000 to 30000, there 4000 and 500 to 12000. A value of 20000 is therefore within
// the stated range for this skill but beyond it for the other, so the two texts must not be
// aligned by copying.
constexpr std::string_view kWebFetch = R"json({
  "id": "skill_web_fetch",
  "name": "web_fetch",
  "description": "读取明确 URL 的网页内容并返回可总结文本。对 GitHub 仓库 URL 会优先使用 GitHub API 获取仓库元信息和 README，避免浏览器页面加载超时；普通网页使用轻量 HTTP 抓取并转为文本。",
  "enabled": true,
  "permissionLevel": "network",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "url": {
        "type": "string",
        "description": "要读取的 http 或 https URL"
      },
      "maxTextChars": {
        "type": "integer",
        "description": "返回文本最大字符数，默认 12000，范围 1000 到 30000"
      }
    },
    "required": [
      "url"
    ],
    "additionalProperties": false
  }
}
)json";

// Enum values match exactly, so "bing" fits and "Bing" does not, although the description writes
// the names with capitals. "provider" is optional, and its default is stated twice, in the skill's
// description and in the property's; both have to change together.
constexpr std::string_view kWebSearch = R"json({
  "id": "skill_web_search",
  "name": "web_search",
  "description": "执行网页搜索并返回可供回答使用的搜索结果文本。用户明确指定 Google/Bing/DuckDuckGo 时必须尊重 provider；未指定时默认使用 Bing。遇到验证码、人机验证、异常流量页面或网络超时时会返回可恢复失败摘要，并按 provider 策略尝试备用来源，避免整轮生成失败。",
  "enabled": true,
  "permissionLevel": "network",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "query": {
        "type": "string",
        "description": "搜索关键词"
      },
      "provider": {
        "type": "string",
        "enum": [
          "google",
          "bing",
          "duckduckgo"
        ],
        "description": "搜索提供方。用户明确说 Google/谷歌/Bing/百度/DuckDuckGo 时按用户要求选择；未指定时用 bing"
      },
      "maxResults": {
        "type": "integer",
        "description": "期望结果数量，默认 5，范围 1 到 10"
      },
      "language": {
        "type": "string",
        "description": "搜索语言提示，例如 zh-CN 或 en-US；默认跟随应用语言"
      }
    },
    "required": [
      "query"
    ],
    "additionalProperties": false
  }
}
)json";

// Six actions share one flat schema, so only "action" and "url" can be required, and keys such as
// "selector" or "text" matter to some actions alone. "open_external" goes to the system browser
// and returns without starting the worker. For "screenshot", a blank "outputPath" becomes a
// time-stamped .png under browser-screenshots, and a name without an extension gets one:
// "shots/home" ends as "shots/home.png". "overwrite" counts only as the JSON literal true; the
// string "true" reads as false.
constexpr std::string_view kBrowserAutomation = R"json({
  "id": "skill_browser_automation",
  "name": "browser_automation",
  "description": "使用浏览器能力打开网页。open/text/screenshot/click/type 使用后台 Playwright 页面做网页检查、文本提取、截图、点击和输入；open_external 会在用户可见的系统浏览器中打开 URL。适合联网查看网页、打开 URL、提取网页文本、搜索新闻、查询最新信息、查询商品价格、查找官网和地点信息；没有直接 URL 时，可以打开搜索引擎结果页并提取文本",
  "enabled": true,
  "permissionLevel": "network",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "action": {
        "type": "string",
        "enum": [
          "open",
          "open_external",
          "text",
          "screenshot",
          "click",
          "type"
        ],
        "description": "浏览器动作：open/text 获取后台页面信息，open_external 在用户可见的系统浏览器中打开 URL，screenshot 截图，click 点击元素，type 向元素输入文本"
      },
      "url": {
        "type": "string",
        "description": "要打开的 http 或 https URL。搜索新闻、价格或最新信息时可使用搜索引擎结果页 URL，例如 https://www.bing.com/search?q=关键词"
      },
      "selector": {
        "type": "string",
        "description": "可选。click/type/wait 使用的 CSS 选择器"
      },
      "text": {
        "type": "string",
        "description": "type 动作要输入的文本"
      },
      "outputPath": {
        "type": "string",
        "description": "screenshot 动作的输出 PNG 路径。相对路径会基于授权工作目录解析"
      },
      "waitForSelector": {
        "type": "string",
        "description": "可选。打开页面后等待出现的 CSS 选择器"
      },
      "timeoutMs": {
        "type": "integer",
        "description": "单步超时时间，默认 15000，范围 1000 到 30000"
      },
      "maxTextChars": {
        "type": "integer",
        "description": "返回页面文本的最大字符数，默认 4000，范围 500 到 12000"
      },
      "overwrite": {
        "type": "boolean",
        "description": "screenshot 输出路径已存在时是否覆盖，默认 false"
      }
    },
    "required": [
      "action",
      "url"
    ],
    "additionalProperties": false
  }
}
)json";

// "markdown" and "inputPath" are alternative sources, so neither is in "required"; by the
// description "markdown" wins when both are given. The schema does not demand one of them:
// {"outputPath":"a.pptx"} alone fits it. There is no format key, since the extension of
// "outputPath" decides.
constexpr std::string_view kPptxFromMarkdown = R"json({
  "id": "skill_pptx_from_markdown",
  "name": "pptx_from_markdown",
  "description": "使用 Marp 将 Markdown 幻灯片转换为 PPTX、PDF 或 HTML",
  "enabled": true,
  "permissionLevel": "workspace_write",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "markdown": {
        "type": "string",
        "description": "Marp Markdown 内容。使用 --- 分隔页面"
      },
      "inputPath": {
        "type": "string",
        "description": "可选。已有 Markdown 文件路径；提供 markdown 时会忽略"
      },
      "outputPath": {
        "type": "string",
        "description": "输出路径，扩展名决定格式：.pptx、.pdf 或 .html"
      },
      "theme": {
        "type": "string",
        "description": "Marp 主题名，默认 default"
      },
      "overwrite": {
        "type": "boolean",
        "description": "是否覆盖已有输出，默认 false"
      }
    },
    "required": [
      "outputPath"
    ],
    "additionalProperties": false
  }
}
)json";

// additionalProperties is false at both levels, so an unknown key inside a slide breaks the schema
// just as one beside "slides" does. A slide needs only its title, and without "minItems" an empty
// "slides" array fits too. "theme" is a closed list of four here, unlike the free theme names in
// kPptxFromMarkdown and kSlidevGenerate.
constexpr std::string_view kPptxGenerate = R"json({
  "id": "skill_pptx_generate",
  "name": "pptx_generate",
  "description": "根据结构化大纲生成可编辑的 PowerPoint PPTX 文件，支持标题、要点、备注和简单主题",
  "enabled": true,
  "permissionLevel": "workspace_write",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "title": {
        "type": "string",
        "description": "演示文稿标题"
      },
      "subtitle": {
        "type": "string",
        "description": "可选副标题"
      },
      "audience": {
        "type": "string",
        "description": "目标受众，用于备注和内容取舍"
      },
      "theme": {
        "type": "string",
        "enum": [
          "business",
          "minimal",
          "dark",
          "warm"
        ],
        "description": "视觉主题，默认 business"
      },
      "slides": {
        "type": "array",
        "description": "幻灯片列表",
        "items": {
          "type": "object",
          "properties": {
            "title": {
              "type": "string"
            },
            "subtitle": {
              "type": "string"
            },
            "bullets": {
              "type": "array",
              "items": {
                "type": "string"
              }
            },
            "notes": {
              "type": "string"
            }
          },
          "required": [
            "title"
          ],
          "additionalProperties": false
        }
      },
      "outputPath": {
        "type": "string",
        "description": "输出 .pptx 路径。相对路径会基于授权工作目录解析"
      },
      "overwrite": {
        "type": "boolean",
        "description": "是否覆盖已有文件，默认 false"
      }
    },
    "required": [
      "title",
      "slides",
      "outputPath"
    ],
    "additionalProperties": false
  }
}
)json";

// The output is a folder, which has no extension to show the format, so "format" is a key of its
// own. It is optional: {"inputPath":"a.pptx","outputDir":"out"} fits and, by the description,
// means PDF.
constexpr std::string_view kPptxPreviewExport = R"json({
  "id": "skill_pptx_preview_export",
  "name": "pptx_preview_export",
  "description": "使用 LibreOffice 将 PPTX 导出为 PDF 或 PNG 预览，用于检查生成结果",
  "enabled": true,
  "permissionLevel": "workspace_write",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "inputPath": {
        "type": "string",
        "description": "输入 .pptx 路径，必须位于授权工作目录内"
      },
      "outputDir": {
        "type": "string",
        "description": "输出目录，必须位于授权工作目录内"
      },
      "format": {
        "type": "string",
        "enum": [
          "pdf",
          "png"
        ],
        "description": "导出格式，默认 pdf"
      },
      "overwrite": {
        "type": "boolean",
        "description": "是否允许覆盖已有文件，默认 false"
      }
    },
    "required": [
      "inputPath",
      "outputDir"
    ],
    "additionalProperties": false
  }
}
)json";

// The raw literal keeps the backslashes in the example for "replacements"; the JSON reader turns
// each \" into a plain quote, and without them the text would not parse. Here additionalProperties
// is a schema instead of false: the placeholders are free keys, but each value must be a string,
// so {"{{year}}":"2"} fits and {"{{year}}":2} does not.
constexpr std::string_view kPptxTemplateFill = R"json({
  "id": "skill_pptx_template_fill",
  "name": "pptx_template_fill",
  "description": "基于现有 PPTX 模板替换文本占位符并输出新文件，需要本机 Python 可导入 python-pptx",
  "enabled": true,
  "permissionLevel": "workspace_write",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "templatePath": {
        "type": "string",
        "description": "模板 .pptx 路径，必须位于授权工作目录内"
      },
      "outputPath": {
        "type": "string",
        "description": "输出 .pptx 路径"
      },
      "replacements": {
        "type": "object",
        "description": "文本替换映射，例如 {\"{{title}}\":\"季度复盘\"}",
        "additionalProperties": {
          "type": "string"
        }
      },
      "overwrite": {
        "type": "boolean",
        "description": "是否覆盖已有文件，默认 false"
      }
    },
    "required": [
      "templatePath",
      "outputPath",
      "replacements"
    ],
    "additionalProperties": false
  }
}
)json";

// This is the only manifest at level "dangerous". The command name and its arguments are separate:
// "curl -I" is sent as "command":"curl" with "args":["-I"], one array element per argument. The
// list of permitted commands is not part of the schema, where "command" is a plain string.
constexpr std::string_view kShellCommand = R"json({
  "id": "skill_shell_command",
  "name": "shell_command",
  "description": "在授权工作目录内执行白名单命令。用于文件/目录/命令辅助，不作为通用网页搜索工具；联网打开网页和提取网页文本应优先使用 browser_automation",
  "enabled": true,
  "permissionLevel": "dangerous",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "command": {
        "type": "string",
        "description": "要执行的命令名称。仅允许白名单命令；不要用 shell_command 调搜索引擎"
      },
      "args": {
        "type": "array",
        "items": {
          "type": "string"
        },
        "description": "命令参数数组，不支持 shell 管道或重定向。curl 可访问明确 http/https URL，但不要使用 -o /dev/null；输出文件必须是授权工作目录内的相对路径"
      },
      "cwd": {
        "type": "string",
        "description": "命令工作目录。必须位于授权工作目录内"
      }
    },
    "required": [
      "command"
    ],
    "additionalProperties": false
  }
}
)json";

// Slides differ from those of kPptxGenerate: they take "content" and "layout" but no "subtitle" or
// "notes". As unlisted keys are refused in both, a slide with notes fits only the other skill, and
// one with a layout only this one.
constexpr std::string_view kSlidevGenerate = R"json({
  "id": "skill_slidev_generate",
  "name": "slidev_generate",
  "description": "生成 Slidev Markdown 演示稿，并在本机已安装 Slidev 时可导出 PDF 或 PPTX",
  "enabled": true,
  "permissionLevel": "workspace_write",
  "parametersSchema": {
    "type": "object",
    "properties": {
      "title": {
        "type": "string",
        "description": "演示标题"
      },
      "slides": {
        "type": "array",
        "items": {
          "type": "object",
          "properties": {
            "title": {
              "type": "string"
            },
            "content": {
              "type": "string"
            },
            "bullets": {
              "type": "array",
              "items": {
                "type": "string"
              }
            },
            "layout": {
              "type": "string"
            }
          },
          "required": [
            "title"
          ],
          "additionalProperties": false
        }
      },
      "outputPath": {
        "type": "string",
        "description": "输出 .md、.pdf 或 .pptx 路径。默认生成 .md"
      },
      "theme": {
        "type": "string",
        "description": "Slidev 主题名，默认 default"
      },
      "overwrite": {
        "type": "boolean",
        "description": "是否覆盖已有文件，默认 false"
      }
    },
    "required": [
      "title",
      "slides",
      "outputPath"
    ],
    "additionalProperties": false
  }
}
)json";

// The size comes from the header: a sixteenth entry does not compile until kBuiltinSkillCount is
// raised, while a missing one leaves an empty view at the end, which is not valid JSON and fails
// the sync. Order counts in the hash, so swapping two entries changes the gate and causes a
// rewrite. Every entry says enabled, which switches on rows the user never toggled; setting one to
// false later affects only newly inserted rows, as no statement turns a row off.
constexpr std::array<std::string_view, kBuiltinSkillCount> kManifests = {
    kCalculator,
    kDatetime,
    kFilesystemRead,
    kFilesystemWrite,
    kKnowledgeSearch,
    kWeather,
    kWebFetch,
    kWebSearch,
    kBrowserAutomation,
    kPptxFromMarkdown,
    kPptxGenerate,
    kPptxPreviewExport,
    kPptxTemplateFill,
    kShellCommand,
    kSlidevGenerate,
};

}  // namespace

// The span points at kManifests itself and its views at the string literals, so callers own
// nothing and may keep it as long as they like.
std::span<const std::string_view> builtin_manifests() { return kManifests; }

}  // namespace skills
