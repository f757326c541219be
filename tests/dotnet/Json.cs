// The shared test data (tests/data/*.json) as plain values, read through the
// framework's JSON reader: objects as Dictionary<string, object>, arrays as
// List<object>, numbers as double, and strings, booleans and null as such.
// Write() turns such values back into JSON (a scenario made of fragments).
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Runtime.Serialization.Json;
using System.Text;
using System.Xml;

namespace Morvax.Wrapper.Tests
{
  static class Json
  {
    public static object Read(string path)
    {
      return Parse(File.ReadAllBytes(path));
    }

    /// <summary>One JSON text (a journal's line).</summary>
    public static object Parse(string text)
    {
      return Parse(Encoding.UTF8.GetBytes(text));
    }

    static object Parse(byte[] bytes)
    {
      using (XmlDictionaryReader reader =
                 JsonReaderWriterFactory.CreateJsonReader(bytes, XmlDictionaryReaderQuotas.Max)) {
        var document = new XmlDocument();
        document.Load(reader);
        return Value(document.DocumentElement);
      }
    }

    // The reader's XML form: each element's "type" says what it holds; an
    // object's members are its child elements, named by their keys (or, for a
    // key that is no XML name, by an "item" attribute).
    static object Value(XmlElement element)
    {
      string type = element.GetAttribute("type");
      switch (type) {
      case "object":
        return element.ChildNodes.OfType<XmlElement>().ToDictionary(
            member => member.HasAttribute("item") ? member.GetAttribute("item") : member.LocalName,
            member => Value(member));
      case "array":
        return element.ChildNodes.OfType<XmlElement>().Select(Value).ToList();
      case "number":
        return double.Parse(element.InnerText, CultureInfo.InvariantCulture);
      case "boolean":
        return element.InnerText == "true";
      case "null":
        return null;
      case "":
      case "string":
        return element.InnerText;
      default:
        throw new InvalidDataException("a JSON value of type " + type);
      }
    }

    public static string Write(object value)
    {
      var text = new StringBuilder();
      Write(value, text);
      return text.ToString();
    }

    static void Write(object value, StringBuilder text)
    {
      if (value == null) {
        text.Append("null");
      } else if (value is bool) {
        text.Append((bool)value ? "true" : "false");
      } else if (value is double) {
        text.Append(((double)value).ToString("R", CultureInfo.InvariantCulture));
      } else if (value is string) {
        text.Append('"');
        foreach (char c in (string)value) {
          if (c == '"' || c == '\\' || c < 0x20)
            text.AppendFormat("\\u{0:x4}", (int)c);
          else
            text.Append(c);
        }
        text.Append('"');
      } else if (value is Dictionary<string, object>) {
        text.Append('{');
        string separator = "";
        foreach (var member in (Dictionary<string, object>)value) {
          text.Append(separator);
          Write(member.Key, text);
          text.Append(':');
          Write(member.Value, text);
          separator = ",";
        }
        text.Append('}');
      } else if (value is List<object>) {
        text.Append('[');
        string separator = "";
        foreach (object item in (List<object>)value) {
          text.Append(separator);
          Write(item, text);
          separator = ",";
        }
        text.Append(']');
      } else {
        throw new ArgumentException("no JSON form for " + value.GetType());
      }
    }

    public static Dictionary<string, object> Object(object value)
    {
      return (Dictionary<string, object>)value;
    }

    public static List<object> Array(object value)
    {
      return (List<object>)value;
    }

    /// <summary>An array of whole numbers, each fitting 32 bits.</summary>
    public static uint[] Numbers(object value)
    {
      return Array(value).Select(n => checked((uint)(double)n)).ToArray();
    }
  }
}
